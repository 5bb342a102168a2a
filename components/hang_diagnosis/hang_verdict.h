// Hang diagnosis: from the interception library's reports of blocked MPI calls and what is known
// of every rank, one verdict for the hang as a whole, with the sentences that say it.
// diagnose_hang is the rule, a pure function; HangTracker (hang_tracker.h) feeds it as records
// arrive.
#pragma once

#include "record_values.h"

#include <nlohmann/json.hpp>

#include <map>
#include <optional>
#include <set>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

// What is known of one world rank besides its blocked calls.
struct RankState {
  std::optional<int> inmpi;       // threads inside a blocking MPI call, latest activity record
  bool active = true;             // its activity still arrives; false: gone
  bool finished = false;          // MPI_Finalize has returned: it will never send again
  bool paused = false;            // its workload is stopped in the debugger
  std::set<std::string> threads;  // threads seen calling MPI (reports and resolutions)
  bool operator==(const RankState&) const = default;
};

struct JobState {
  std::optional<int> world;                       // size of MPI_COMM_WORLD
  std::map<int, RankState> ranks;                 // every rank heard from; the others are missing
  std::map<std::string, std::vector<int>> comms;  // communicator id -> its world ranks, sorted
  bool operator==(const JobState&) const = default;
};

struct HangVerdict {
  std::string kind;  // cycle, collective-mismatch, outside-mpi, unmatched, paused, unknown
  std::vector<int> ranks;                                    // world ranks involved, sorted
  std::vector<std::pair<std::string, std::string>> details;  // further record keys, in order

  // Shown by the graph alone, so it needs no waiting: everything but outside-mpi and unknown.
  bool proven() const;
  const std::string* detail(std::string_view key) const;
  // The verdict record: `verdict`, `ranks` (format_rank_list), then the details.
  nlohmann::ordered_json to_record() const;
};

// The verdict on the calls that are blocked now (reports not withdrawn, decoded), or none when
// no call is blocked. A kind is only claimed when the wait-for graph proves it.
std::optional<HangVerdict> diagnose_hang(const std::vector<HangRecord>& blocked, const JobState& job);
