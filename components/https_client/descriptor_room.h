// How many file descriptors this process may still open: the share the local master's collection
// socket leaves to the posts, and how a failed post tells a process out of descriptors from a
// server that is down (curl says "Failed to connect" for both). Header only: the HTTPS posting
// library and the agent share it.
#pragma once

#include <sys/resource.h>

#include <algorithm>
#include <cstddef>
#include <filesystem>
#include <optional>
#include <string>
#include <system_error>

namespace descriptor_room {

// Descriptors a post may need at once: its socket, curl's wake-up pair, a file or two.
constexpr std::size_t A_POST = 4;

// The soft limit on open descriptors, as it is now (it may change while the process runs).
inline std::size_t limit() {
  rlimit l{};
  if (::getrlimit(RLIMIT_NOFILE, &l) != 0 || l.rlim_cur == RLIM_INFINITY) return static_cast<std::size_t>(-1);
  return static_cast<std::size_t>(l.rlim_cur);
}

// Descriptors kept from collection peers whatever the limit, for the posts of several threads
// at once, the log and the debug server: a quarter of the limit, at least 16, at most 64.
inline std::size_t reserve(std::size_t limit) { return std::clamp<std::size_t>(limit / 4, 16, 64); }

// This process's open descriptors; none when they can't be counted (not even one is free to
// read the list with, or there is no /proc).
inline std::optional<std::size_t> open_count() {
  std::error_code ec;
  std::filesystem::directory_iterator it("/proc/self/fd", ec), end;
  if (ec) return std::nullopt;
  std::size_t n = 0;
  for (; it != end; it.increment(ec)) {
    if (ec) return std::nullopt;
    ++n;
  }
  return n > 0 ? n - 1 : 0;  // less the one the listing itself holds
}

// Why a post that failed to connect may never have reached the server: "only 2 of 64 file
// descriptors are free", or none when there are enough.
inline std::optional<std::string> shortage() {
  const std::size_t max = limit();
  auto open = open_count();
  if (!open) return "no file descriptor is free (" + std::to_string(max) + " allowed)";
  std::size_t free = max > *open ? max - *open : 0;
  if (free >= A_POST) return std::nullopt;
  return "only " + std::to_string(free) + " of " + std::to_string(max) + " file descriptors are free";
}

}  // namespace descriptor_room
