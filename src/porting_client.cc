/*
 * Turns payloads into wire text and sends them one of two ways: a forwarding rank writes the text
 * over a UDSClient connection to its node's local master, found through the Forwarding lookup,
 * while the local master posts through its channel, directly or from a Delivery thread that calls
 * back into attempt(). Each update method ends in post(), and post_to_porting() picks forward() or
 * the channel. setup_forwarding() must connect before forward() sends anything.
 */
#include "porting_client.h"

#include "attach_pid.h"
#include "constant.h"
#include "log.h"
#include "rank_env.h"
#include "text.h"

namespace {
// Objects and arrays get the wire separators; nlohmann's own serializer writes each scalar
// (escaping every character outside ASCII) straight into the output, with no copy per value.
class Writer {
 public:
  // The serializer writes into `out` through an output adapter, so dumped scalars land in the same
  // string the separators go to; invalid UTF-8 is replaced, not thrown.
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

namespace {
// Always answers the same path; its wake_fd() stays -1, so nothing wakes a waiting setup before
// its timer.
class FixedPath : public MasterLookup {
 public:
  explicit FixedPath(std::string path) : path_(std::move(path)) {}
  std::optional<std::string> find() override { return path_; }

 private:
  std::string path_;
};
}  // namespace

// An empty path leaves lookup_ null, so forwards() is false, which is the local master's own case.
Forwarding::Forwarding(std::string socket_path) {
  if (!socket_path.empty()) lookup_ = std::make_unique<FixedPath>(std::move(socket_path));
}

PortingClient::PortingClient(std::string ip_, std::string port_, Forwarding to, std::string task_name_)
    : ip(std::move(ip_)),
      port(std::move(port_)),
      task_name(std::move(task_name_)),
      rank_info_interface(AgentConstants::RANK_INFO_URL),
      group_info_interface(AgentConstants::GROUP_INFO_URL),
      deadlock_info_interface(AgentConstants::DEADLOCK_INFO_URL),
      to_(std::move(to)) {}

// Only a forwarding rank keeps the status, as wire text, so that resend_status() can repeat it on
// a new connection; the payload holds a one-entry list.
bool PortingClient::update_rank_info(const Json& lldb_server_port, const std::string& msg, int status) {
  auto rank = get_global_rank();
  Json entry = {{"port", lldb_server_port},
                {"rank", rank ? Json(*rank) : Json()},
                {"pid", get_pid()},
                {"status", status},
                {"msg", msg}};
  Json data = {{AgentConstants::TASK_NAME, task_name}, {AgentConstants::RANK_INFO_LIST, Json::array({entry})}};
  // A status is a state: a new local master is told it again.
  if (forwards()) last_status_ = to_json_text(data);
  return post(rank_info_interface, data);
}

bool PortingClient::batch_update_rank_info(const Json& data) {
  LOG_DEBUG("{}", to_json_text(data));
  return post(rank_info_interface, data);
}

std::optional<bool> PortingClient::probe(Clock::time_point deadline) {
  Json data = {{AgentConstants::TASK_NAME, task_name}, {AgentConstants::GROUP_INFO_LIST, ""}};
  if (delivery_) return delivery_->send_and_wait(group_info_interface, std::move(data), deadline);
  // Without a delivery this is one attempt now: this branch never answers nothing, and an
  // uncertain result counts as false.
  return attempt(group_info_interface, data) == PostResult::taken;
}

bool PortingClient::update_group_info(Json body_list) {
  Json data = Json::object();
  data[AgentConstants::TASK_NAME] = task_name;
  // A null or empty list goes as "", the same empty payload probe() sends.
  data[AgentConstants::GROUP_INFO_LIST] = body_list.is_null() || body_list.empty() ? Json("") : std::move(body_list);
  return post(group_info_interface, data);
}

bool PortingClient::update_deadlock_info(const Json& data) {
  LOG_DEBUG("{}", to_json_text(data));
  return post(deadlock_info_interface, data);
}

bool PortingClient::post(const std::string& interface, const Json& data) {
  // The hand-over to the delivery can't fail here, so true means queued, not taken.
  if (delivery_ && !forwards()) {
    delivery_->send(interface, data, interface == rank_info_interface);
    return true;
  }
  return attempt(interface, data) == PostResult::taken;
}

PostOutcome PortingClient::post_to_porting(const std::string& interface, const Json& data) {
  std::string text = to_json_text(data);
  LOG_DEBUG("Post to porting; {}: {}, data: {}.", destination_kind, interface, text);
  if (forwards()) return forward(text) ? PostOutcome{} : PostOutcome{PostResult::refused, "not forwarded"};
  if (!channel_) return {PostResult::refused, "the server did not take it"};
  return channel_->post(interface, text);
}

PostResult PortingClient::attempt(const std::string& interface, const Json& data) {
  try {
    // Exceptions from the channel or from forwarding end here as uncertain, so the delivery's
    // thread never sees one.
    PostOutcome outcome = post_to_porting(interface, data);
    // A forward that failed has said so; what a server answers is outside text: escaped and cut.
    if (outcome.result != PostResult::taken && !forwards())
      LOG_ERROR("Failed to post to {}: {}", interface, loggable(outcome.why, 400));
    return outcome.result;
  } catch (const std::exception& e) {
    LOG_ERROR("Failed to post to {}: {}", interface, loggable(e.what(), 400));
    return PostResult::uncertain;
  }
}

void PortingClient::start_delivery(Delivery::Settings settings, LossCounter* loss) {
  // A forwarding rank and a second call leave delivery_ as it is; the callback's `this` holds
  // because delivery_ is the last member and is destroyed first.
  if (forwards() || delivery_) return;
  delivery_ = std::make_unique<Delivery>(
      [this](const std::string& interface, const Json& data) { return attempt(interface, data); }, settings, loss);
}

// True at once when no delivery was ever started.
bool PortingClient::flush(Seconds patience) { return !delivery_ || delivery_->flush(patience); }

void PortingClient::setup_forwarding(Seconds retry) {
  if (!to_.waits()) {
    if (!reconnect_forwarding()) throw std::runtime_error("the local master can't be reached now");
    return;
  }
  // A MasterFailed from find() passes through reconnect_forwarding() and ends this loop.
  while (!reconnect_forwarding()) {
    // Sooner when the lookup says that the local master may have spoken.
    main_wait(to_.lookup().wake_fd(), Clock::now() + std::chrono::duration_cast<Clock::duration>(retry));
    // A launcher that stops the job while the node's master never came must not need SIGKILL.
    if (int signum = last_signal())
      throw Interrupted("interrupted by signal " + std::to_string(signum) + " while waiting for the local master");
  }
}

bool PortingClient::reconnect_forwarding() {
  auto path = to_.lookup().find();
  if (!path) {
    LOG_DEBUG("Local master not known yet");
    return false;
  }
  // On success the old connection, if any, is replaced and server_path follows it; forward_trace()
  // connects to this same path.
  try {
    uds_client_ = std::make_unique<UDSClient>(*path);
    server_path = *path;
    return true;
  } catch (const std::length_error&) {
    throw;  // can never succeed
  } catch (const std::exception& e) {
    LOG_DEBUG("Local master not reachable yet: {}", e.what());
    return false;
  }
}

bool PortingClient::forward(const std::string& text) {
  if (!uds_client_) {
    LOG_WARNING("Not forwarded to the local master: no connection to it");
    return false;
  }
  // A failed write that sent nothing keeps the connection, so a later forward() tries it again.
  if (uds_client_->write(text)) return true;
  LOG_WARNING("Could not forward to the local master at {}: {}", server_path, uds_client_->failure());
  // Part of it may have gone: the rest would be read as the start of the next payload. A new
  // connection begins clean, and the status goes again on it.
  if (uds_client_->partly_sent()) uds_client_.reset();
  return false;
}

bool PortingClient::forward_trace(const std::string& text) {
  // At most two writes: a failed one drops the connection and tries once more on a new one; a
  // failed connect gives up at once.
  for (int attempt = 0; attempt < 2; ++attempt) {
    if (!trace_client_) {
      try {
        trace_client_ = std::make_unique<UDSClient>(server_path);
      } catch (const std::exception& e) {
        LOG_DEBUG("Local master not reachable for a trace: {}", e.what());
        return false;
      }
    }
    if (trace_client_->write(text)) return true;
    trace_client_.reset();  // a new master, perhaps: once more on a fresh connection
  }
  return false;
}

// False until update_rank_info() has kept a status.
bool PortingClient::resend_status() { return last_status_ && forward(*last_status_); }
