// The names of this node and of the job its ranks belong to: the host name, the job key that
// every rank of one job on one node shares (the per-job level of the work directories), and
// safe_name, which makes any outside text one harmless path component.
#pragma once

#include <cstddef>
#include <optional>
#include <string>
#include <string_view>

// This node's name; none, after the reason is logged, when the system can't tell it.
std::optional<std::string> get_hostname();

// The same for every rank of one node of one job, different between jobs: the job's PMIx
// namespace, else Open MPI's job id, else Slurm's job and step ids, else the parent process
// (the launcher's proxy on this node) by pid and start time with `host`. Made of safe_name's
// characters.
std::string get_job_key(const std::string& host);
// What came from outside, fit to be one path component: only letters, digits, "_", "-" and
// "." (never first, never two in a row); at most `limit` characters (a longer text is cut and
// ends in a digest of the whole, so different texts stay different).
std::string safe_name(std::string_view outside, std::size_t limit = 32);
