/*
 * Gives each communicator an id that every member derives on its own, without communicating. An id
 * comes either from the parent's id plus the parent's count of creating calls, or from a 48-bit
 * hash of the member lists and tag plus a per-hash count. Every public method takes mutex_;
 * content_id and store expect it already held. Past CAPACITY handles, new ones are only counted as
 * overflowed.
 */
#include "comm_registry.h"

#include <algorithm>
#include <cstdio>

namespace vostra {

namespace {
// Feeds the four bytes of `value`, low byte first, into 64-bit FNV-1a; a negative value hashes as
// its 32-bit two's complement.
std::uint64_t fnv1a(std::uint64_t h, int value) {
  auto v = static_cast<std::uint32_t>(value);
  for (int i = 0; i < 4; ++i) {
    h ^= (v >> (8 * i)) & 0xff;
    h *= 1099511628211ull;
  }
  return h;
}
}  // namespace

void CommRegistry::add_predefined(Handle handle, const std::string& id, std::vector<int> members) {
  std::lock_guard lock(mutex_);
  comms_[handle] = Entry{CommInfo{id, std::move(members), {}}, 0};
}

std::string CommRegistry::content_id(char kind, const std::vector<int>& a, const std::vector<int>& b, int tag) {
  std::uint64_t h = 14695981039346656037ull;
  // Hashing each size before its list keeps {1,2}+{3} apart from {1}+{2,3}.
  h = fnv1a(h, static_cast<int>(a.size()));
  for (int r : a) h = fnv1a(h, r);
  h = fnv1a(h, static_cast<int>(b.size()));
  for (int r : b) h = fnv1a(h, r);
  h = fnv1a(h, tag);
  char key[32];
  std::snprintf(key, sizeof key, "%c%012llx", kind, static_cast<unsigned long long>(h & 0xffffffffffffull));
  // Members that make communicators of the same content all take part in each, so the count agrees.
  std::uint64_t n = content_counts_[key]++;
  // The first communicator of a content gets ".0" and the next ".1"; these counts are never
  // dropped, not even on free.
  return std::string(key) + "." + std::to_string(n);
}

void CommRegistry::store(Handle handle, Entry entry) {
  auto it = comms_.find(handle);
  // Only a new handle is refused when full; one already held is overwritten.
  if (it == comms_.end() && comms_.size() >= CAPACITY) {
    ++overflowed_;
    return;
  }
  comms_[handle] = std::move(entry);
}

std::string CommRegistry::created(Naming naming, Handle parent, Handle child, std::vector<int> members,
                                  std::vector<int> remote, int tag) {
  std::lock_guard lock(mutex_);
  std::string id;
  if (naming == Naming::Parent || naming == Naming::Partition) {
    auto p = comms_.find(parent);
    if (p == comms_.end()) {
      // A parent made by something never seen: name the child by what it holds instead.
      if (!child) return "";
      id = content_id('u', members, remote, 0);
    } else {
      // Every member of the parent makes this call, so the n-th one has the same n everywhere.
      std::uint64_t n = p->second.children++;
      // The count was taken before this check, so a rank left out still advances it in step with
      // the ranks that got a child.
      if (!child) return "";
      id = p->second.info.id + "." + std::to_string(n);
      // Parent "w", its third creating call (n = 2), members {4,2,7}: "w.2@2".
      if (naming == Naming::Partition && !members.empty())
        id += "@" + std::to_string(*std::min_element(members.begin(), members.end()));
    }
  } else if (!child) {
    return "";
  } else if (naming == Naming::Group) {
    id = content_id('g', members, {}, tag);
  } else {
    // Both sides must arrive at one key: the group with the lower first world rank goes first.
    bool local_first = remote.empty() || (!members.empty() && members.front() < remote.front());
    id = local_first ? content_id('x', members, remote, tag) : content_id('x', remote, members, tag);
  }
  store(child, Entry{CommInfo{id, std::move(members), std::move(remote)}, 0});
  return id;
}

std::optional<std::string> CommRegistry::reserve(Handle parent) {
  std::lock_guard lock(mutex_);
  auto p = comms_.find(parent);
  if (p == comms_.end()) return std::nullopt;
  // Advances the parent's count as created does, so a later creating call on that parent gets the
  // next n on every rank.
  return p->second.info.id + "." + std::to_string(p->second.children++);
}

void CommRegistry::named(Handle child, const std::string& id, std::vector<int> members, std::vector<int> remote) {
  std::lock_guard lock(mutex_);
  store(child, Entry{CommInfo{id, std::move(members), std::move(remote)}, 0});
}

std::optional<std::string> CommRegistry::freed(Handle handle) {
  std::lock_guard lock(mutex_);
  auto it = comms_.find(handle);
  if (it == comms_.end()) return std::nullopt;
  std::string id = std::move(it->second.info.id);
  comms_.erase(it);
  return id;
}

std::optional<CommInfo> CommRegistry::find(Handle handle) const {
  std::lock_guard lock(mutex_);
  auto it = comms_.find(handle);
  if (it == comms_.end()) return std::nullopt;
  return it->second.info;
}

std::string CommRegistry::id_of(Handle handle) const {
  std::lock_guard lock(mutex_);
  auto it = comms_.find(handle);
  return it == comms_.end() ? "unknown" : it->second.info.id;
}

std::uint64_t CommRegistry::overflowed() const {
  std::lock_guard lock(mutex_);
  return overflowed_;
}

}  // namespace vostra
