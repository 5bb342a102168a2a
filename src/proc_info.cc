/*
 * Reads one field of a process's /proc stat line by skipping past the last ')' that closes the
 * command name, and finds the program's directories by resolving the /proc/self/exe link.
 */
#include "proc_info.h"

#include <fstream>
#include <iterator>
#include <sstream>

namespace fs = std::filesystem;

std::optional<std::string> process_stat_field(pid_t pid, int field) {
  std::ifstream in("/proc/" + std::to_string(pid) + "/stat");
  std::string stat((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
  auto close = stat.rfind(')');  // the command name may hold blanks and parentheses
  // A missing process leaves the stream unopened and the text empty, so no ')' is found and
  // nothing is returned.
  if (close == std::string::npos) return std::nullopt;
  std::istringstream fields(stat.substr(close + 1));
  std::string text;
  // The first token after ')' is field 3, so counting from 3 gives each token its proc(5) number;
  // a field below 3 never enters the loop, and one beyond the line's end runs out of tokens, both
  // yielding nothing.
  for (int n = 3; n <= field && fields >> text; ++n)
    if (n == field) return text;
  return std::nullopt;
}

fs::path get_executable_directory() { return fs::canonical("/proc/self/exe").parent_path(); }
fs::path get_work_directory() { return get_executable_directory().parent_path(); }
