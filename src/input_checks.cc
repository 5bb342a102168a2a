/*
 * Checks the CommandLine values. Each check_* throws InputError with the user's message, and
 * pre_check_for_agent_input runs the checks in a fixed order and turns the first failure into a
 * logged false. Numbers go through natural_value, which accepts only ASCII digits and saturates
 * instead of failing on overflow, so a too-large number fails every range check. Names and
 * addresses must match their regex over the whole text. normalized_ipv4 relies on check_ip having
 * passed first.
 */
#include "input_checks.h"

#include "command_line.h"
#include "log.h"

#include <algorithm>
#include <charconv>
#include <limits>
#include <regex>

bool check_param_is_natural_integer(std::string_view text) {
  // Empty text is false, as is any sign, space or other non-digit. Leading zeros are allowed, so
  // "007" passes.
  return !text.empty() && std::all_of(text.begin(), text.end(), [](char c) { return c >= '0' && c <= '9'; });
}

std::optional<unsigned long long> natural_value(std::string_view text) {
  if (!check_param_is_natural_integer(text)) return std::nullopt;
  unsigned long long value = 0;
  auto [ptr, ec] = std::from_chars(text.data(), text.data() + text.size(), value);
  // Only digits reach here, so the only possible error is overflow. For example,
  // "99999999999999999999" exceeds 2^64-1 and becomes the maximum.
  if (ec == std::errc::result_out_of_range) return std::numeric_limits<unsigned long long>::max();
  return value;
}

namespace {
bool natural_in_range(std::string_view text, unsigned long long lo, unsigned long long hi) {
  auto v = natural_value(text);
  // Non-digit text gives nullopt and fails here. Both bounds are inclusive.
  return v && *v >= lo && *v <= hi;
}
}  // namespace

void check_deadlock_interval(std::string_view interval) {
  // An empty value means the option was not given, and it is accepted. Otherwise it must be 10 to
  // 60: "09" fails, and "010" passes as 10.
  if (interval.empty()) return;
  if (!natural_in_range(interval, MIN_DEADLOCK_INTERVAL, MAX_DEADLOCK_INTERVAL))
    throw InputError("Invalid lock wait timeout. Enter an integer ranging from 10 to 60.");
}

void check_task_name(std::string_view name) {
  // The first character excludes '.', and up to 63 more characters follow, for 1 to 64 in all.
  // ".a" fails, "a." passes, and empty text fails.
  static const std::regex pattern("[A-Za-z0-9_+\\-()][A-Za-z0-9_+\\-().]{0,63}");
  if (!std::regex_match(name.begin(), name.end(), pattern))
    throw InputError(
        "The task name can contain 1 to 64 characters, including only letters, digits, and special characters "
        "_-+.() and cannot start with a period (.).");
}

void check_port(std::string_view port) {
  // An empty port fails here, unlike an empty interval. "0" fails, and "065535" passes as 65535.
  if (!natural_in_range(port, MIN_SSH_PORT, MAX_SSH_PORT))
    throw InputError("Invalid port number. Enter an integer ranging from 1 to 65535.");
}

void check_ip(std::string_view ip) {
  // Each part is 0 to 255 in one to three digits, leading zeros included: "010" matches and "256"
  // does not. Any trailing text fails because the whole string must match.
  static const std::regex pattern(
      "((25[0-5]|2[0-4][0-9]|[01]?[0-9]{1,2})\\.){3}(25[0-5]|2[0-4][0-9]|[01]?[0-9]{1,2})");
  if (!std::regex_match(ip.begin(), ip.end(), pattern))
    throw InputError("Invalid IPv4 address format. Expected: x.x.x.x (0-255 per segment)");
}

std::string normalized_ipv4(std::string_view ip) {
  std::string out;
  for (std::size_t start = 0; start <= ip.size();) {
    auto dot = std::min(ip.find('.', start), ip.size());
    unsigned part = 0;
    std::from_chars(ip.data() + start, ip.data() + dot, part);  // checked by check_ip: decimal, 0..255
    out += (out.empty() ? "" : ".") + std::to_string(part);
    start = dot + 1;
  }
  return out;
}

void pre_check_workload(const std::vector<std::string>& workload) {
  // Only the first element of workload is checked here.
  if (workload.empty()) throw InputError("Workload is empty or type error.");
  const std::string& first = workload.front();
  if (first.empty()) throw InputError("Workload cannot be empty");
  static const std::regex allowed("[A-Za-z0-9_\\-./]+");
  if (first.size() > MAX_WORKLOAD_PATH_LENGTH || !std::regex_match(first, allowed))
    throw InputError("Workload contains invalid characters");
  auto space = first.find(' ');
  std::string program = first.substr(0, space);
  std::string params = space == std::string::npos ? "" : first.substr(space + 1);
  // The program must be absolute and contain neither "../" nor "./", so "/a/./b" and "/a/../b"
  // fail.
  bool bad = program.empty() || program.front() != '/' || program.find("../") != std::string::npos ||
             program.find("./") != std::string::npos;
  for (std::string_view token : {";", "|", "`", "$", "&&", "||", ">", "<", "\n", "\r", "&", "'", "\""})
    bad = bad || params.find(token) != std::string::npos;
  if (bad)
    throw InputError(
        "Invalid workload. An absolute path should be input and the parameter cannot contain double vertical bars "
        "(||), double ampersands (&&), or the characters ;|`$><");
}

bool check_pid(std::string_view pid_str) {
  // 0 is rejected, and leading zeros are accepted: "0012" is 12.
  auto v = natural_value(pid_str);
  return v && *v > 0;
}

bool pre_check_for_agent_input() {
  try {
    // With value_or(""), an absent interval passes, but an absent task name, port or address
    // fails, and an absent workload fails as empty. Only InputError is caught here.
    check_deadlock_interval(CommandLine::deadlock_interval.value_or(""));
    check_task_name(CommandLine::task_name.value_or(""));
    check_port(CommandLine::port.value_or(""));
    check_ip(CommandLine::ip.value_or(""));
    pre_check_workload(CommandLine::workload.value_or(std::vector<std::string>{}));
    return true;
  } catch (const InputError& e) {
    LOG_ERROR("{}", e.what());
    return false;
  }
}
