// The checks of what the user gave on the command line (address, port, task name, deadlock
// interval, workload, attach pids) and the input check stage that runs them. Each check_*
// throws InputError with the user's message; the stage catches it, logs it and returns false.
// check_param_is_natural_integer and check_pid keep the system's own names, but are predicates.
#pragma once

#include <cstddef>
#include <optional>
#include <stdexcept>
#include <string>
#include <string_view>
#include <vector>

// Carries the user's message of a failed input check.
class InputError : public std::runtime_error {
 public:
  using std::runtime_error::runtime_error;
};

// The limits of the porting server's port (--port), not of any ssh.
constexpr unsigned long long MIN_SSH_PORT = 1;
constexpr unsigned long long MAX_SSH_PORT = 65535;
constexpr unsigned long long MIN_DEADLOCK_INTERVAL = 10;
constexpr unsigned long long MAX_DEADLOCK_INTERVAL = 60;
constexpr std::size_t MAX_TASK_NAME_LENGTH = 64;
constexpr std::size_t MAX_WORKLOAD_PATH_LENGTH = 4096;

// A predicate (the system's own name): one or more ASCII digits and nothing else.
bool check_param_is_natural_integer(std::string_view text);
// Value of a natural number of any length; saturates at the type's maximum.
std::optional<unsigned long long> natural_value(std::string_view text);

void check_deadlock_interval(std::string_view interval);
void check_task_name(std::string_view name);
void check_port(std::string_view port);
void check_ip(std::string_view ip);
// A checked address with each part in decimal ("127.0.0.010" is 127.0.0.10, never octal).
std::string normalized_ipv4(std::string_view ip);
void pre_check_workload(const std::vector<std::string>& workload);
// A predicate (the system's own name): a natural number above 0, a pid of the node-pids map.
bool check_pid(std::string_view pid_str);

// The input check stage: every check on CommandLine's values; the first InputError is logged
// and makes it false.
bool pre_check_for_agent_input();
