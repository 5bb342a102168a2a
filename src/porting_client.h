// The reporting interface every stage calls. Builds the rank-status, trace-group and
// deadlock payloads and hands each to post_to_porting, which a channel overrides. On a rank
// that isn't its node's local master, both channels forward through forward().
#pragma once

#include "uds_client.h"

#include <nlohmann/json.hpp>

#include <memory>
#include <string>

using Json = nlohmann::ordered_json;

// The wire form of a payload: ", " and ": " separators, no other white space, every
// character outside ASCII as a \u escape.
std::string to_json_text(const Json& value);

class PortingClient {
 public:
  PortingClient(std::string ip, std::string port, std::string server_path, std::string task_name);
  virtual ~PortingClient() = default;

  // `lldb_server_port`: a number, "" after a failed launch, null without a global rank.
  bool update_rank_info(const Json& lldb_server_port, const std::string& msg, int status = 1);
  bool batch_update_rank_info(const Json& data);
  bool update_group_info(Json body_list = Json());
  bool update_deadlock_info(const Json& data);
  // The channel's hook; this base sends nothing.
  virtual bool post_to_porting(const std::string& interface, const Json& data);

  std::string ip, port, task_name, server_path;
  std::string rank_info_interface, group_info_interface, deadlock_info_interface;

 protected:
  bool forwards() const { return !server_path.empty(); }
  // Connects to the local master's socket, retrying every second until it accepts.
  void setup_forwarding(Seconds retry = Seconds(1));
  bool forward(const std::string& text);

 private:
  std::unique_ptr<UDSClient> uds_client_;
};
