#include "porting_client.h"

#include "constant.h"
#include "log.h"
#include "utils.h"

namespace {
// Objects and arrays get the wire separators; nlohmann's own serializer writes each scalar
// (escaping every character outside ASCII) straight into the output, with no copy per value.
class Writer {
 public:
  explicit Writer(std::string& out)
      : out_(out), scalar_(nlohmann::detail::output_adapter<char>(out), ' ', Json::error_handler_t::replace) {}

  void write(const Json& v) {
    if (v.is_object()) {
      out_ += '{';
      bool first = true;
      for (auto it = v.begin(); it != v.end(); ++it) {
        if (!first) out_ += ", ";
        first = false;
        key_.get_ref<std::string&>() = it.key();  // reuses the holder's buffer
        scalar_.dump(key_, false, true, 0);
        out_ += ": ";
        write(it.value());
      }
      out_ += '}';
    } else if (v.is_array()) {
      out_ += '[';
      for (std::size_t i = 0; i < v.size(); ++i) {
        if (i) out_ += ", ";
        write(v[i]);
      }
      out_ += ']';
    } else {
      scalar_.dump(v, false, true, 0);
    }
  }

 private:
  std::string& out_;
  nlohmann::detail::serializer<Json> scalar_;
  Json key_ = "";
};
}  // namespace

std::string to_json_text(const Json& value) {
  std::string out;
  Writer(out).write(value);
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

bool PortingClient::update_group_info(Json body_list) {
  Json data = Json::object();
  data[AgentConstants::TASK_NAME] = task_name;
  data[AgentConstants::GROUP_INFO_LIST] = body_list.is_null() || body_list.empty() ? Json("") : std::move(body_list);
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
