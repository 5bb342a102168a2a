// Communicator ids that agree on every member, and each communicator's members as world ranks.
// Handles are plain integers and nothing here calls MPI: the wrappers feed it on the user's thread
// right after a creating call returned, the sender thread reads it, and a unit test drives it alone.
#pragma once

#include "calls.h"

#include <cstdint>
#include <map>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

namespace vostra {

using Handle = std::uint64_t;  // an MPI handle as an integer (a pointer in Open MPI, an int in MPICH)

struct CommInfo {
  std::string id;
  std::vector<int> members;  // world ranks, by the communicator's own rank (the local group)
  std::vector<int> remote;   // world ranks of the remote group of an intercommunicator
};

class CommRegistry {
 public:
  static constexpr std::size_t CAPACITY = 1 << 16;  // live communicators held

  // MPI_COMM_WORLD, MPI_COMM_SELF and the like, known before any call.
  void add_predefined(Handle handle, const std::string& id, std::vector<int> members);

  // A creating call returned: `child` is 0 when this rank got none (MPI_UNDEFINED, a group that
  // leaves it out), and the call still counts on the parent, as it does on the members that got one.
  // Returns the child's id (empty when there is no child).
  std::string created(Naming naming, Handle parent, Handle child, std::vector<int> members,
                      std::vector<int> remote = {}, int tag = 0);
  // A creating call whose child is known only later (MPI_Comm_idup): counts on the parent now and
  // returns the child's id, for `named` once the child is usable; nothing for an unknown parent.
  std::optional<std::string> reserve(Handle parent);
  // A communicator whose id comes from where it was made (MPI_Comm_get_parent: "parent").
  void named(Handle child, const std::string& id, std::vector<int> members, std::vector<int> remote = {});
  // Forgets a freed communicator and returns its id.
  std::optional<std::string> freed(Handle handle);

  std::optional<CommInfo> find(Handle handle) const;
  std::string id_of(Handle handle) const;  // "unknown" for a handle never registered
  // Communicators that could not be held because the table was full (their ids stay unique,
  // but later lookups of them fail).
  std::uint64_t overflowed() const;

 private:
  struct Entry {
    CommInfo info;
    std::uint64_t children = 0;  // creating calls made on it so far
  };
  std::string content_id(char kind, const std::vector<int>& a, const std::vector<int>& b, int tag);
  void store(Handle handle, Entry entry);

  mutable std::mutex mutex_;
  std::map<Handle, Entry> comms_;
  std::map<std::string, std::uint64_t> content_counts_;  // per content key: communicators made with it
  std::uint64_t overflowed_ = 0;
};

}  // namespace vostra
