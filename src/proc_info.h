// What /proc says of a process: a field of its stat line, and where this program lies (its
// executable's directory, and the root directory above it that holds the agent's files).
#pragma once

#include <filesystem>
#include <optional>
#include <string>
#include <sys/types.h>

// Field `field` (numbered from 1, as in proc(5); 3 or above, after the command name) of
// /proc/<pid>/stat, or nothing when the process or the field isn't there.
std::optional<std::string> process_stat_field(pid_t pid, int field);

std::filesystem::path get_executable_directory();
// The root directory (the executable directory's parent), not a rank's work directory.
std::filesystem::path get_work_directory();
