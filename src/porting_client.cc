#include "porting_client.h"

#include "constant.h"
#include "log.h"
#include "utils.h"

namespace {
void write_json(const Json& v, std::string& out) {
  if (v.is_object()) {
    out += '{';
    bool first = true;
    for (auto it = v.begin(); it != v.end(); ++it) {
      if (!first) out += ", ";
      first = false;
      out += Json(it.key()).dump(-1, ' ', true);
      out += ": ";
      write_json(it.value(), out);
    }
    out += '}';
  } else if (v.is_array()) {
    out += '[';
    for (std::size_t i = 0; i < v.size(); ++i) {
      if (i) out += ", ";
      write_json(v[i], out);
    }
    out += ']';
  } else {
    // Invalid UTF-8 in a string is replaced rather than thrown on.
    out += v.dump(-1, ' ', true, Json::error_handler_t::replace);
  }
}
}  // namespace

std::string to_json_text(const Json& value) {
  std::string out;
  write_json(value, out);
  return out;
}

PortingClient::PortingClient(std::string ip_, std::string port_, std::string server_path_, std::string task_name_)
    : ip(std::move(ip_)),
      port(std::move(port_)),
      task_name(std::move(task_name_)),
      server_path(std::move(server_path_)),
      rank_info_interface(AgentConstants::RANK_INFO_URL),
      group_info_interface(AgentConstants::GROUP_INFO_URL),
      deadlock_info_interface(AgentConstants::DEADLOCK_INFO_URL) {}

bool PortingClient::update_rank_info(const Json& lldb_server_port, const std::string& msg, int status) {
  auto rank = get_global_rank();
  Json entry = {{"port", lldb_server_port},
                {"rank", rank ? Json(*rank) : Json()},
                {"pid", get_pid()},
                {"status", status},
                {"msg", msg}};
  Json data = {{AgentConstants::TASK_NAME, task_name}, {AgentConstants::RANK_INFO_LIST, Json::array({entry})}};
  return post_to_porting(rank_info_interface, data);
}

bool PortingClient::batch_update_rank_info(const Json& data) {
  LOG_DEBUG("{}", to_json_text(data));
  return post_to_porting(rank_info_interface, data);
}

bool PortingClient::update_group_info(const Json& body_list) {
  Json list = body_list.is_null() || body_list.empty() ? Json("") : body_list;
  Json data = {{AgentConstants::TASK_NAME, task_name}, {AgentConstants::GROUP_INFO_LIST, list}};
  return post_to_porting(group_info_interface, data);
}

bool PortingClient::update_deadlock_info(const Json& data) {
  LOG_DEBUG("{}", to_json_text(data));
  return post_to_porting(deadlock_info_interface, data);
}

bool PortingClient::post_to_porting(const std::string&, const Json&) { return false; }

void PortingClient::setup_forwarding(Seconds retry) {
  for (;;) {
    try {
      uds_client_ = std::make_unique<UDSClient>(server_path);
      return;
    } catch (const std::length_error&) {
      throw;  // can never succeed
    } catch (const std::exception& e) {
      LOG_DEBUG("Local master not reachable yet: {}", e.what());
    }
    main_sleep(retry);
  }
}

bool PortingClient::forward(const std::string& text) { return uds_client_ && uds_client_->write(text); }
