// The jobs the reference server has heard of: every payload placed in its task and job (a task's
// successive jobs told apart by their processes), each job's view for the page and its JSON, and
// with diagnosis on, one HangTracker per running job. Fed by the server's posts and ticker (or a
// record file's lines), read by the web UI; thread-safe.
#pragma once

#include <nlohmann/json.hpp>

#include <cstdint>
#include <deque>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <set>
#include <string>
#include <utility>
#include <vector>

class JobBook {
 public:
  using Json = nlohmann::ordered_json;
  using Due = std::pair<std::uint64_t, Json>;  // a verdict record and its place in the order made

  // With `diagnose` the book makes the server's verdicts itself; without, it takes them from the
  // record lines of destination "verdict" (a record file read back).
  explicit JobBook(bool diagnose);
  ~JobBook();

  // One payload as it arrived: wall-clock seconds, its destination, its text, and who posted it
  // ("address:port" of the connection; empty when unknown).
  void take(double time, const std::string& destination, const std::string& payload, const std::string& peer = "");
  // One line of the server's record file.
  void take_line(const std::string& line);
  // Verdicts that wait for the hang to stand fall due without any record arriving.
  void tick(double time);
  // The verdict records made since the last call, to be recorded; each carries `task` and `job`.
  std::vector<Due> take_due();

  // GET /api/tasks: every task, newest first.
  Json tasks(double now) const;
  // GET /api/task/<name>: one job of the task (its newest when `job` is none); none when unknown.
  std::optional<Json> task(const std::string& name, std::optional<long> job, double now) const;
  // Grows with every change: the page's updates wait for it.
  std::uint64_t version() const;

 private:
  struct Job;
  struct Task;
  using JobRef = std::pair<std::string, long>;  // task, job id

  Task* task_for(const std::string& task, double time);
  Job* place(const std::string& task, int rank, long pid, bool work, double time);
  Job* current(const std::string& task, int rank, double time);
  Job* find(const JobRef& ref);
  Job& open_job(Task& t, double time);
  void take_status(double time, const Json& payload, const std::string& peer);
  void take_traces(double time, const Json& payload);
  void take_deadlocks(double time, const Json& payload);
  void take_verdict(double time, const Json& verdict);
  void feed_deadlock(double time, const Json& record);
  void flush(Job& job, double time);
  static bool fell_silent(const Job& job, double time);
  static void wake(Job& job);
  void note_verdict(Job& job, double time, const Json& verdict);
  static Json job_json(const Task& t, const Job& job, double now);

  const bool diagnose_;
  mutable std::mutex mutex_;
  std::map<std::string, std::unique_ptr<Task>> tasks_;
  std::map<std::pair<int, long>, JobRef> job_of_process_;         // (rank, workload pid)
  std::map<std::pair<int, std::string>, JobRef> job_of_thread_;  // (rank, thread)
  std::deque<Json> unplaced_;  // deadlock reports of a process no task has named yet
  std::optional<JobRef> last_deadlock_job_;
  std::vector<Due> due_;
  std::uint64_t made_ = 0, version_ = 0;
  long next_task_order_ = 0;
};
