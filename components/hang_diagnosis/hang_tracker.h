// Follows one job's records as they arrive and says when a verdict record is due: it keeps the
// blocked calls and what is known of every rank, and asks diagnose_hang (hang_verdict.h). The
// local master's report loop and the reference server each keep one HangTracker per job.
#pragma once

#include "hang_verdict.h"
#include "record_values.h"

#include <nlohmann/json.hpp>

#include <chrono>
#include <cstddef>
#include <functional>
#include <map>
#include <optional>
#include <set>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

struct HangTrackerOptions {
  std::string scope = "job";              // the verdict record's `scope`
  std::optional<long> node_ranks{};       // a local master: emit only when the job has this size
  std::chrono::duration<double> default_hold{10};  // when no report gives its `interval`
  std::chrono::duration<double> settle{2};         // a finalization counts once this old
  std::chrono::duration<double> gone_after{3};     // silence (and at least 3 periods) = gone
  // What the tracker keeps of blocked calls' reports until their calls return: of one report (its
  // largest values go first beyond it), and of all together (a report beyond it isn't kept).
  std::size_t max_report_bytes = 16 * 1024;
  std::size_t max_kept_bytes = 16 << 20;
  // Told, with its rank, of each report that was cut or not kept, for the loss account.
  std::function<void(std::string_view rank)> dropped{};
};

// Follows one job's records and says when a verdict record is due: proven kinds as soon as the
// graph shows them, outside-mpi and unknown once they have stood unchanged for the lock-wait
// interval, again only when the verdict changes, and a withdrawal (`resolved`: "1") when the
// hang it described has ended. Not thread-safe: one owner feeds, ticks and takes.
class HangTracker {
 public:
  using Clock = std::chrono::steady_clock;

  explicit HangTracker(HangTrackerOptions options = {});

  // A parsed record of either kind, values still encoded: traces (activity, finalized, state,
  // comm_create, comm_members) and deadlock texts (reports and resolutions). Verdict records
  // and anything else are ignored.
  void feed(const nlohmann::ordered_json& record, Clock::time_point now);
  void tick(Clock::time_point now);
  // The verdict records due since the last take, oldest first.
  std::vector<nlohmann::ordered_json> take();

  // What the graph shows now, due or not (as of the last tick).
  const std::optional<HangVerdict>& candidate() const { return candidate_; }
  std::optional<int> world() const { return world_; }
  // Bytes of the reports kept now.
  std::size_t kept_bytes() const { return kept_bytes_; }

 private:
  struct Pending {
    HangRecord record;
    std::optional<unsigned long long> seq;
    std::size_t bytes = 0;
  };
  using PendingMap = std::map<std::pair<int, std::string>, Pending>;  // (rank, thread) -> its blocked call
  struct Seen {
    std::optional<Clock::time_point> activity_at, finalized_at;
    double period = 1;
    std::optional<int> inmpi;
    bool paused = false;
    std::set<std::string> threads;
  };
  struct CommParts {
    std::map<long, std::vector<int>> parts;
    std::optional<long> last;
  };

  Seen* seen(std::string_view rank);  // none for a rank that isn't one, or past the bounds
  void know_thread(Seen& s, const std::string& thread);
  void feed_trace(const HangRecord& r, Clock::time_point now);
  void feed_report(const HangRecord& r);
  void feed_resolution(const HangRecord& r);
  // What the bound keeps of a report, cut to it; `bytes` is what is left.
  enum class Kept { whole, cut, none };
  Kept bound_report(HangRecord& r, std::size_t& bytes) const;
  PendingMap::iterator forget_pending(PendingMap::iterator it);
  JobState job_at(Clock::time_point now) const;
  std::chrono::duration<double> hold() const;
  void emit(nlohmann::ordered_json record);

  HangTrackerOptions options_;
  PendingMap pending_;
  std::size_t kept_bytes_ = 0;  // of the reports in pending_
  std::map<std::pair<int, std::string>, unsigned long long> resolved_upto_;
  std::map<int, Seen> ranks_;
  std::optional<int> world_;
  std::map<std::string, std::vector<int>> comms_;
  std::map<std::pair<std::string, int>, CommParts> comm_parts_;  // (comm, sender) until complete
  std::size_t comm_members_ = 0, known_threads_ = 0;

  bool changed_ = true;
  JobState last_job_;
  std::optional<HangVerdict> candidate_;
  std::string candidate_text_;
  Clock::time_point candidate_since_{};
  std::optional<nlohmann::ordered_json> emitted_;
  bool emitted_proven_ = false;
  std::vector<nlohmann::ordered_json> out_;
};
