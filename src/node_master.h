// The node's local master of a job: the job's own directory under the root, the local master's
// publication of where its collection socket is (written whole, gone with the socket), and the lookup
// through which the node's other ranks of that job find it. Used by the Agent's start-up.
#pragma once

#include "porting_client.h"
#include "unique_fd.h"

#include <sys/types.h>

#include <filesystem>
#include <memory>
#include <optional>
#include <string>

// <root>/jobs/<job key>: what belongs to one job besides the plain rank<N> directories. In a
// root that other users may write, the level is this user's own: <root>/jobs.<uid>.
std::filesystem::path job_directory(const std::filesystem::path& root, const std::string& job_key);
// Makes the job directory and its level (each 0700) unless they exist, and returns the job
// directory held; each must be a directory of this user's own that no other user may write.
// Throws std::system_error or std::runtime_error naming it, WorkDirectoryError when other users
// could swap the root's entries.
UniqueFd make_job_directory(const std::filesystem::path& root, const std::string& job_key);
// Where the local master of `host` in that job says where it listens.
std::filesystem::path publication_path(const std::filesystem::path& root, const std::string& job_key,
                                       const std::string& host);

// The local master's publication: `socket` is where this node's ranks of the job reach it. Written to a
// temp file and renamed into place in the job directory `dir` holds, so a reader sees all of it
// or nothing; removed by withdraw() or destruction while it is still this one.
class MasterPublication {
 public:
  // `text` is the whole publication; `dir` holds the job directory it goes in.
  MasterPublication(UniqueFd dir, std::filesystem::path file, const std::string& text);
  ~MasterPublication();
  MasterPublication(const MasterPublication&) = delete;
  MasterPublication& operator=(const MasterPublication&) = delete;
  // Removes the file unless another local master of the job has replaced it since, and the job
  // directory when that leaves it empty.
  void withdraw();
  // From now on neither withdraw() nor destruction removes the publication: a failure stays said.
  void keep() { ino_ = 0; }
  const std::filesystem::path& path() const { return file_; }

 private:
  UniqueFd dir_;
  std::filesystem::path file_;
  dev_t dev_ = 0;
  ino_t ino_ = 0;
};

// Publishes `socket` as the publication of this node's local master (`rank`) of the job: makes the job
// directory as needed, also when another node's local master removed it just then.
std::unique_ptr<MasterPublication> publish_master(const std::filesystem::path& root, const std::string& job_key,
                                                  const std::string& host, const std::filesystem::path& socket,
                                                  long rank);

// Publishes that this node's local master of the job failed, why, and the exit status it ends
// with; the node's ranks then stop waiting for it. Kept after the master has ended, for ranks
// that come later. Throws as publish_master does.
std::unique_ptr<MasterPublication> publish_master_failure(const std::filesystem::path& root, const std::string& job_key,
                                                          const std::string& host, const std::string& reason,
                                                          std::optional<long> rank, int status);

// What a rank that isn't its node's local master asks: the publication at `file` (under `root`),
// taken only when it is this user's own regular file naming a socket of this user's under
// `root`, each reached from the root without links; such a file that says the master failed
// makes find() throw MasterFailed. Wakes its waiter (inotify) when the job's directory, or a directory on the way
// to it, changes.
class MasterPublicationLookup : public MasterLookup {
 public:
  MasterPublicationLookup(std::filesystem::path root, std::filesystem::path file);
  std::optional<std::string> find() override;
  int wake_fd() override { return inotify_.get(); }

 private:
  // What check() found: the good socket the publication names, or else why it can't be taken.
  struct Checked {
    Checked(std::string why) : problem(std::move(why)) {}
    Checked(const char* why) : problem(why) {}
    static Checked good(std::string path) {
      Checked found("");
      found.socket = std::move(path);
      return found;
    }
    std::optional<std::string> socket;
    std::string problem;  // without a socket: "absent", "failed" or what is wrong
  };
  Checked check();
  void watch();

  std::filesystem::path root_, file_;
  UniqueFd inotify_;
  std::string last_problem_;  // said once, not every second
  std::optional<MasterFailed> failed_;  // what check() found in a failure publication
};
