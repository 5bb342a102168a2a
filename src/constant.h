// Names shared by the payload builders, the channels and the certificate loaders:
// payload keys, file names, destination names and web paths.
#pragma once

#include <string_view>

// Each value is a constexpr string_view over a literal, so it can be used in constant expressions
// like the checks at the end of the file; a caller that needs a std::string must build one from
// it.
struct AgentConstants {
  static constexpr std::string_view TASK_NAME = "task_name";
  static constexpr std::string_view RANK_INFO_LIST = "rank_info_list";
  static constexpr std::string_view GROUP_INFO_LIST = "group_info_list";
  // The four values from here down to KEY_PASSWD_PATH are bare file names, not paths.
  static constexpr std::string_view CLIENT_PEM = "debugger_client.pem";
  static constexpr std::string_view CLIENT_KEY = "client.key";
  static constexpr std::string_view CA_PEM = "debugger_ca.pem";
  static constexpr std::string_view KEY_PASSWD_PATH = "client_passwd";
  // The three destination names below are also the path segment that each matching URL adds after
  // AGENT_ROOT_URL.
  static constexpr std::string_view RANK_INFO_FUNC = "rank_info";
  static constexpr std::string_view GROUP_INFO_FUNC = "group_info";
  static constexpr std::string_view DEADLOCK_INFO_FUNC = "deadlock";
  static constexpr std::string_view AGENT_ROOT_URL = "/plugin/api/v1.0/debugger/mpi_debugger/mpi_task/agent";
  // Each destination path ends in a slash and extends AGENT_ROOT_URL by its destination name.
  static constexpr std::string_view RANK_INFO_URL = "/plugin/api/v1.0/debugger/mpi_debugger/mpi_task/agent/rank_info/";
  static constexpr std::string_view GROUP_INFO_URL = "/plugin/api/v1.0/debugger/mpi_debugger/mpi_task/agent/group_info/";
  static constexpr std::string_view DEADLOCK_INFO_URL = "/plugin/api/v1.0/debugger/mpi_debugger/mpi_task/agent/deadlock/";
  static constexpr std::string_view UNKNOWN = "unknown";
};

// These compile-time checks make the build fail if AGENT_ROOT_URL is changed without the three
// paths under it, or the other way round.
static_assert(AgentConstants::RANK_INFO_URL.starts_with(AgentConstants::AGENT_ROOT_URL));
static_assert(AgentConstants::GROUP_INFO_URL.starts_with(AgentConstants::AGENT_ROOT_URL));
static_assert(AgentConstants::DEADLOCK_INFO_URL.starts_with(AgentConstants::AGENT_ROOT_URL));
