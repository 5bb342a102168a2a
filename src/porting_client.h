// The reporting interface every stage calls. Builds the rank-status, trace-group and
// deadlock payloads and posts each through post(): on the local master through its Delivery,
// whose thread hands it to the mode's Channel; on every other rank it is forward()ed to the
// node's local master.
#pragma once

#include "channel.h"
#include "delivery.h"
#include "fatal_error.h"
#include "json.h"
#include "signal_wait.h"
#include "uds_client.h"

#include <memory>
#include <optional>
#include <string>

// The wire form of a payload: ", " and ": " separators, no other white space, every
// character outside ASCII as a \u escape.
std::string to_json_text(const Json& value);

// The node's local master said that it failed: nobody will ever listen for this rank. `status`
// is how the master itself ends (0: after its linger). Whoever catches it says it.
class MasterFailed : public FatalError {
 public:
  MasterFailed(const std::string& what, int status) : FatalError(what, status, Saying::said) {}
};

// How a rank that isn't its node's local master finds it. setup_forwarding() asks find() at
// every attempt; wake_fd(), unless -1, turns readable when asking again may be worth it.
class MasterLookup {
 public:
  virtual ~MasterLookup() = default;
  // The socket path to try now; nothing while the local master hasn't said where it listens.
  // Throws MasterFailed once the local master has said that it failed.
  virtual std::optional<std::string> find() = 0;
  virtual int wake_fd() { return -1; }
};

// Where a channel sends: nowhere but the server (this rank is its node's local master: an
// empty path), to one socket path, or to where a lookup finds the local master. `waits`: the
// channel's construction waits until the master accepts; otherwise it tries once.
class Forwarding {
 public:
  // Nowhere but the server: the local master's own channel.
  static Forwarding none() { return Forwarding(); }
  // The construction's `server_path`: empty on the local master, which forwards nowhere.
  Forwarding(std::string socket_path);
  Forwarding(const char* socket_path) : Forwarding(std::string(socket_path)) {}
  Forwarding(std::unique_ptr<MasterLookup> lookup, bool waits = true) : lookup_(std::move(lookup)), waits_(waits) {}
  bool forwards() const { return lookup_ != nullptr; }
  bool waits() const { return waits_; }
  MasterLookup& lookup() { return *lookup_; }

 private:
  Forwarding() = default;

  std::unique_ptr<MasterLookup> lookup_;
  bool waits_ = true;
};

class PortingClient {
 public:
  // `server_path` is set once forwarding has connected: the local master's socket.
  PortingClient(std::string ip, std::string port, Forwarding to, std::string task_name);
  // The delivery ends first, then the channel goes: no channel has anything to stop.
  virtual ~PortingClient() = default;

  // `lldb_server_port`: a number, "" after a failed launch, null without a global rank.
  bool update_rank_info(const Json& lldb_server_port, const std::string& msg, int status = 1);
  bool batch_update_rank_info(const Json& data);
  bool update_group_info(Json body_list = Json());
  bool update_deadlock_info(const Json& data);
  // The one way every stage posts; no stage needs its own error handling. On the local master
  // with a delivery started: hands the payload over and answers true at once. Otherwise:
  // posts now and answers whether the server took it; a failure is logged here once.
  bool post(const std::string& interface, const Json& data);
  // One post now, its failures logged: what the delivery's thread calls.
  PostResult attempt(const std::string& interface, const Json& data);
  // One post now, forwarded or through the channel (without one nothing is sent), and what
  // became of it. Raises what the channel raises.
  PostOutcome post_to_porting(const std::string& interface, const Json& data);

  // Whether its channel could set itself up (the web mode's posting library took its
  // settings). A rank that forwards has none, and is.
  bool ready() const { return !channel_ || channel_->ready(); }
  // From now on the local master's posts go through a thread of their own.
  void start_delivery(Delivery::Settings settings, LossCounter* loss);
  // The probe: the empty trace-groups payload, sent once and waited for until `deadline`.
  // Nothing when no answer came in time.
  std::optional<bool> probe(Clock::time_point deadline);
  // Waits until every payload handed over is taken or dropped, at most `patience`.
  bool flush(Seconds patience);
  std::size_t pending() const { return delivery_ ? delivery_->pending() : 0; }
  // What is still undelivered, for the log; nothing when all is.
  std::optional<std::string> undelivered() const {
    return delivery_ ? delivery_->undelivered() : std::nullopt;
  }

  // A rank that forwards: its connection to the local master (readable once the master has
  // gone), one attempt to find it and connect again, and the last rank status, sent again
  // after that.
  bool forwards() const { return to_.forwards(); }
  int forward_fd() const { return uds_client_ ? uds_client_->fd() : -1; }
  void drop_forwarding() { uds_client_.reset(); }
  bool reconnect_forwarding();
  bool resend_status();
  // A trace text for the local master's pool, on a connection of its own so that it never
  // shares a receive with a status.
  bool forward_trace(const std::string& text);

  std::string ip, port, task_name;
  std::string server_path;  // the local master's socket once connected; "" on the local master
  std::string rank_info_interface, group_info_interface, deadlock_info_interface;

 protected:
  // The local master's way to the server; set once, at construction.
  void set_channel(std::unique_ptr<Channel> channel) { channel_ = std::move(channel); }
  // What a destination is called in the log: a URL path, or a function's name.
  const char* destination_kind = "url";
  // Finds the local master and connects to its socket, trying again every `retry` (or sooner,
  // when the lookup wakes it) until the socket accepts; throws Interrupted when a signal ends
  // the wait, MasterFailed when the master said it failed. Forwarding that doesn't wait tries
  // once and throws std::runtime_error when the master isn't there.
  void setup_forwarding(Seconds retry = Seconds(1));
  bool forward(const std::string& text);

 private:
  Forwarding to_;
  std::unique_ptr<UDSClient> uds_client_;
  std::unique_ptr<UDSClient> trace_client_;
  std::optional<std::string> last_status_;  // the last rank status forwarded
  std::unique_ptr<Channel> channel_;
  std::unique_ptr<Delivery> delivery_;  // last: its thread, which posts, ends before the rest goes
};
