// porting-server: a reference server for the agent's reports. Serves the XML-RPC method
// "porting" at /RPC2 and the three web paths over HTTPS, requires a client certificate
// from its CA, and records every payload it takes as one JSON line. It also diagnoses hangs
// across every node's records, per task, and records and prints each verdict it makes.
#include "hang_verdict.h"
#include "json_scan.h"
#include "trace_codec.h"

#include <httplib.h>
#include <nlohmann/json.hpp>
#include <openssl/ssl.h>
#include <xmlrpc-c/base.hpp>
#include <xmlrpc-c/girerr.hpp>
#include <xmlrpc-c/xml.hpp>

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <csignal>
#include <cstdint>
#include <cstdio>
#include <deque>
#include <fstream>
#include <iostream>
#include <map>
#include <mutex>
#include <set>
#include <string>
#include <thread>

namespace {
const std::string WEB_ROOT = "/plugin/api/v1.0/debugger/mpi_debugger/mpi_task/agent";

struct Options {
  std::string address = "127.0.0.1";
  int port = 0;
  std::string cert, key, ca, record, port_file;
  long refuse_first = 0;
  long refuse_after = -1;  // take this many posts, then refuse every one
  int refuse_status = 503;
  std::string refuse_body = "refused for testing";
  long hang_after = -1;     // take this many posts, then hold every later one unanswered
  std::size_t answer_bytes = 0;  // padding after every answer body
  bool quiet = false;
  bool resume = true;  // TLS sessions resumed: off to test clients against a server that won't
};

[[noreturn]] void usage(const std::string& why) {
  std::cerr << "porting-server: " << why << "\n"
            << "usage: porting-server --cert FILE --key FILE --ca FILE --record FILE [--address A] [--port P]\n"
            << "                      [--port-file FILE] [--refuse-first N] [--refuse-after N] [--quiet]\n"
            << "                      [--refuse-status CODE] [--refuse-body TEXT] [--hang-after N] [--answer-bytes N]\n"
            << "                      [--no-resume]\n"
            << "For tests of a failing server: --refuse-first N and --refuse-after N answer HTTP 503 (or\n"
            << "CODE, with TEXT); --hang-after N never answers after N posts; --answer-bytes N pads answers;\n"
            << "--no-resume makes a full handshake on every connection, though clients offer a session.\n"
            << "On SIGTERM or SIGINT it stops and says on standard error how many handshakes were resumed.\n";
  std::exit(2);
}

Options parse(int argc, char** argv) {
  Options o;
  for (int i = 1; i < argc; ++i) {
    std::string a = argv[i];
    auto next = [&]() -> std::string {
      if (i + 1 >= argc) usage(a + " needs a value");
      return argv[++i];
    };
    if (a == "--address") o.address = next();
    else if (a == "--port") o.port = std::stoi(next());
    else if (a == "--cert") o.cert = next();
    else if (a == "--key") o.key = next();
    else if (a == "--ca") o.ca = next();
    else if (a == "--record") o.record = next();
    else if (a == "--port-file") o.port_file = next();
    else if (a == "--refuse-first") o.refuse_first = std::stol(next());
    else if (a == "--refuse-after") o.refuse_after = std::stol(next());
    else if (a == "--refuse-status") o.refuse_status = std::stoi(next());
    else if (a == "--refuse-body") o.refuse_body = next();
    else if (a == "--hang-after") o.hang_after = std::stol(next());
    else if (a == "--answer-bytes") o.answer_bytes = std::stoul(next());
    else if (a == "--quiet") o.quiet = true;
    else if (a == "--no-resume") o.resume = false;
    else usage("unknown option " + a);
  }
  if (o.cert.empty() || o.key.empty() || o.ca.empty() || o.record.empty()) usage("--cert, --key, --ca and --record are required");
  return o;
}

using Record = nlohmann::ordered_json;

// Handshakes completed, and how many of them resumed a session, each counted once per connection.
std::atomic<long> g_handshakes{0}, g_resumed{0};
int g_counted_index = -1;  // ex_data slot marking a connection already counted

void count_handshake(const SSL* ssl, int where, int) {
  if (!(where & SSL_CB_HANDSHAKE_DONE) || SSL_get_ex_data(ssl, g_counted_index)) return;
  SSL_set_ex_data(const_cast<SSL*>(ssl), g_counted_index, &g_counted_index);
  ++g_handshakes;
  if (SSL_session_reused(ssl)) ++g_resumed;
}

// Offered tickets are turned down and a fresh one is sent: the client keeps offering.
SSL_TICKET_RETURN refuse_ticket(SSL*, SSL_SESSION*, const unsigned char*, size_t, SSL_TICKET_STATUS, void*) {
  return SSL_TICKET_RETURN_IGNORE_RENEW;
}

// What arrives is parsed, so it is first checked to be shallow: no payload of the agent nests
// deeper than three levels, and a deep one must not exhaust the stack.
std::optional<Record> parse_payload(const std::string& text) {
  if (json_nests_deeper_than(text, 8)) return std::nullopt;
  Record j = Record::parse(text, nullptr, false);
  if (j.is_discarded()) return std::nullopt;
  return j;
}

// Control bytes never reach the terminal as they are.
std::string printable(const std::string& text) {
  std::string out;
  for (unsigned char c : text) {
    if (c < 0x20 || c == 0x7f) {
      char hex[8];
      std::snprintf(hex, sizeof hex, "\\x%02x", c);
      out += hex;
    } else {
      out += static_cast<char>(c);
    }
  }
  return out;
}

// What the server shows of a payload, with the library's encoding undone: a deadlock payload
// one line per record, a trace group as its JSON cut short.
std::string shown(const std::string& destination, const std::string& payload) {
  auto j = parse_payload(payload);
  if (!j) return printable(payload.substr(0, 160)) + (payload.size() > 160 ? "..." : "");
  if (destination == "deadlock" && j->is_array()) {
    std::string out = std::to_string(j->size()) + " record" + (j->size() == 1 ? "" : "s");
    std::size_t shown_records = 0;
    for (auto& r : *j) {
      if (++shown_records > 8) {
        out += "\n    ...";
        break;
      }
      HangRecord d = decode_record(r);
      auto get = [&](const char* key) {
        auto it = d.find(key);
        return it == d.end() ? std::string() : printable(it->second);
      };
      std::string line;
      if (d.count("verdict")) {
        line = "verdict of the local master: " + get("verdict") + ", ranks " + get("ranks");
      } else if (get("resolved") == "1") {
        line = "rank " + get("rank") + " " + get("call") + " returned after " + get("waited") + " s";
      } else {
        line = "rank " + get("rank") + " " + get("call");
        for (const char* key : {"peer", "root", "tag", "comm", "requests"})
          if (d.count(key)) line += std::string(" ") + key + " " + get(key);
        if (get("wildcard") == "1") line += " from any source";
        line += ", waited " + get("waited") + " s";
        if (d.count("frame0")) line += ", in " + get("frame0");
      }
      out += "\n    " + line;
    }
    return out;
  }
  if (destination == "group_info" && j->is_object() && (*j)["group_info_list"].is_array())
    for (auto& r : (*j)["group_info_list"])
      if (r.is_object()) {
        Record decoded = Record::object();
        for (auto& [k, v] : r.items())
          decoded[trace_codec::decode(k)] = v.is_string() ? Record(trace_codec::decode(v.get<std::string>())) : v;
        r = std::move(decoded);
      }
  std::string text = j->dump(-1, ' ', false, Record::error_handler_t::replace);
  return text.substr(0, 160) + (text.size() > 160 ? "..." : "");
}

class Recorder {
 public:
  Recorder(const std::string& path, bool quiet) : out_(path, std::ios::app), quiet_(quiet) {
    if (!out_) throw std::runtime_error("cannot open record file " + path);
  }
  void record(const std::string& channel, const std::string& destination, const std::string& payload) {
    write(channel, destination, payload);
    if (quiet_) return;
    print("[" + channel + "] " + destination + ": " + shown(destination, payload));
  }
  // A verdict of the server's own, one line a user reads at a glance and its details below.
  // `sequence` orders verdicts as they were made: one that a later verdict has already
  // overtaken on its way here is no longer true and is dropped.
  void record_verdict(const Record& verdict, std::uint64_t sequence) {
    {
      std::lock_guard lock(mutex_);
      if (sequence <= last_verdict_) return;
      last_verdict_ = sequence;
    }
    write("server", "verdict", verdict.dump(-1, ' ', false, Record::error_handler_t::replace));
    if (quiet_) return;
    auto text = [&](const char* key) { return verdict.contains(key) ? printable(verdict[key].get<std::string>()) : ""; };
    std::string head = "[server] verdict for task \"" + text("task") + "\": ";
    if (verdict.contains("resolved")) {
      print(head + "withdrawn (" + text("verdict") + ", ranks " + text("ranks") + "): " + text("detail"));
      return;
    }
    std::string block = head + text("verdict") + ", ranks " + text("ranks");
    for (auto& [key, value] : verdict.items())
      if (key != "verdict" && key != "ranks" && key != "detail" && key != "task" && key != "scope")
        block += "\n    " + key + ": " + printable(value.get<std::string>());
    print(block + "\n    " + text("detail"));
  }

 private:
  void write(const std::string& channel, const std::string& destination, const std::string& payload) {
    using namespace std::chrono;
    double now = duration<double>(system_clock::now().time_since_epoch()).count();
    nlohmann::json line = {{"time", now}, {"channel", channel}, {"destination", destination}, {"payload", payload}};
    std::lock_guard lock(mutex_);
    out_ << line.dump(-1, ' ', false, nlohmann::json::error_handler_t::replace) << std::endl;
  }
  void print(const std::string& text) {
    std::lock_guard lock(mutex_);
    std::cout << text << std::endl;
  }

  std::ofstream out_;
  bool quiet_;
  std::mutex mutex_;
  std::uint64_t last_verdict_ = 0;
};

// The hang diagnosis across every node: one tracker per task name. Deadlock payloads carry no
// task name, so their records are placed by the process (rank and pid) that the task's
// activity traces named, and resolutions by the thread of the report they resolve; while the
// server has heard of only one task, whatever it can't place belongs to that one.
class Diagnosis {
 public:
  explicit Diagnosis(Recorder& recorder) : recorder_(recorder) {}

  void take(const std::string& destination, const std::string& payload) {
    auto j = parse_payload(payload);
    if (!j) return;
    record(diagnose(destination, *j));
  }

  void tick() {
    std::vector<Due> due;
    {
      std::lock_guard lock(mutex_);
      auto now = HangTracker::Clock::now();
      for (auto& [task, t] : trackers_) flush(task, t, now);
      due.swap(due_);
    }
    record(due);
  }

 private:
  static constexpr std::size_t MAX_TASKS = 64, MAX_TASK_NAME = 256, MAX_PLACES = 1 << 20, MAX_UNPLACED = 4096;

  using Due = std::pair<std::uint64_t, Record>;  // a verdict and its place in the order made

  // Written outside the diagnosis' lock: the recorder has its own.
  void record(const std::vector<Due>& verdicts) {
    for (auto& [sequence, v] : verdicts) recorder_.record_verdict(v, sequence);
  }

  std::vector<Due> diagnose(const std::string& destination, Record& payload) {
    auto now = HangTracker::Clock::now();
    std::lock_guard lock(mutex_);
    if (destination == "rank_info" && payload.is_object() && payload["task_name"].is_string()) {
      std::string task = payload["task_name"].get<std::string>();
      if (!task.empty() && task.size() <= MAX_TASK_NAME && tasks_.size() < MAX_TASKS && tasks_.insert(task).second)
        place_waiting(now);
    } else if (destination == "group_info" && payload.is_object()) {
      std::string task = payload["task_name"].is_string() ? payload["task_name"].get<std::string>() : "";
      if (task.size() <= MAX_TASK_NAME && tasks_.size() < MAX_TASKS) tasks_.insert(task);
      auto& list = payload["group_info_list"];
      HangTracker* t = list.is_array() ? tracker(task) : nullptr;
      if (!t) return {};
      bool placed = false;
      for (auto& r : list) {
        if (!r.is_object()) continue;
        if (auto process = key(r, "pid"); process && !task_of_process_.count(*process) &&
                                          task_of_process_.size() < MAX_PLACES) {
          task_of_process_[*process] = task;
          placed = true;
        }
        t->feed(r, now);
      }
      if (placed) place_waiting(now);
      flush(task, *t, now);
    } else if (destination == "deadlock" && payload.is_array()) {
      // The local master sends them newest first.
      for (auto it = payload.rbegin(); it != payload.rend(); ++it)
        if (it->is_object()) feed_deadlock(*it, now);
      for (auto& [task, t] : trackers_) flush(task, t, now);
    }
    std::vector<Due> due;
    due.swap(due_);
    return due;
  }

  // (rank, `field`) of a record, decoded.
  static std::optional<std::pair<std::string, std::string>> key(const Record& r, const char* field) {
    auto rank = r.find("rank"), other = r.find(field);
    if (rank == r.end() || other == r.end() || !rank->is_string() || !other->is_string()) return std::nullopt;
    auto& a = rank->get_ref<const std::string&>();
    auto& b = other->get_ref<const std::string&>();
    if (a.size() > 32 || b.size() > 32) return std::nullopt;  // numbers, all of them
    return std::pair{trace_codec::decode(a), trace_codec::decode(b)};
  }

  HangTracker* tracker(const std::string& task) {
    if (task.size() > MAX_TASK_NAME) return nullptr;
    auto it = trackers_.find(task);
    if (it != trackers_.end()) return &it->second;
    if (trackers_.size() >= MAX_TASKS) return nullptr;
    return &trackers_.try_emplace(task, HangTrackerOptions{.scope = "job", .node_ranks = std::nullopt}).first->second;
  }

  void place_waiting(HangTracker::Clock::time_point now) {
    std::deque<Record> waiting;
    waiting.swap(unplaced_);
    for (auto& r : waiting) feed_deadlock(r, now);
    for (auto& [task, t] : trackers_) flush(task, t, now);
  }

  void feed_deadlock(const Record& r, HangTracker::Clock::time_point now) {
    if (r.contains("verdict")) return;  // a local master's own
    bool resolution = r.contains("resolved");
    std::optional<std::string> task;
    auto thread = key(r, "thread");
    if (resolution) {
      if (thread && task_of_thread_.count(*thread)) task = task_of_thread_[*thread];
    } else if (auto process = key(r, "pid"); process && task_of_process_.count(*process)) {
      task = task_of_process_[*process];
    }
    if (!task && tasks_.size() == 1) task = *tasks_.begin();
    if (task && !resolution && thread && task_of_thread_.size() < MAX_PLACES) task_of_thread_[*thread] = *task;
    if (!task) {
      if (resolution) return;
      if (unplaced_.size() >= MAX_UNPLACED) unplaced_.pop_front();
      unplaced_.push_back(r);
      return;
    }
    if (HangTracker* t = tracker(*task)) t->feed(r, now);
  }

  void flush(const std::string& task, HangTracker& t, HangTracker::Clock::time_point now) {
    t.tick(now);
    for (auto& v : t.take()) {
      v["task"] = task;
      due_.emplace_back(++made_, std::move(v));
    }
  }

  Recorder& recorder_;
  std::mutex mutex_;
  std::map<std::string, HangTracker> trackers_;
  std::set<std::string> tasks_;  // every task name heard of
  std::map<std::pair<std::string, std::string>, std::string> task_of_process_, task_of_thread_;
  std::deque<Record> unplaced_;
  std::vector<Due> due_;  // verdicts made under the lock, recorded once it is released
  std::uint64_t made_ = 0;
};
}  // namespace

int main(int argc, char** argv) {
  Options opt = parse(argc, argv);
  std::signal(SIGPIPE, SIG_IGN);
  // SIGTERM and SIGINT stop the server from a thread of their own, so that it can say its counts.
  sigset_t stop_signals;
  sigemptyset(&stop_signals);
  sigaddset(&stop_signals, SIGTERM);
  sigaddset(&stop_signals, SIGINT);
  pthread_sigmask(SIG_BLOCK, &stop_signals, nullptr);
  std::atomic<bool> stopping{false};
  Recorder recorder(opt.record, opt.quiet);
  Diagnosis diagnosis(recorder);
  auto take = [&](const std::string& channel, const std::string& destination, const std::string& payload) {
    recorder.record(channel, destination, payload);
    diagnosis.take(destination, payload);
  };
  // Verdicts that wait for the hang to stand are due without any record arriving.
  std::mutex tick_mutex;
  std::condition_variable_any tick_wake;
  std::jthread ticker([&](std::stop_token stop) {
    std::unique_lock lock(tick_mutex);
    while (!tick_wake.wait_for(lock, stop, std::chrono::milliseconds(250), [&] { return stop.stop_requested(); }))
      diagnosis.tick();
  });
  std::atomic<long> refused{0}, taken{0}, seen{0};

  g_counted_index = SSL_get_ex_new_index(0, nullptr, nullptr, nullptr, nullptr);
  httplib::SSLServer server([&](SSL_CTX& ctx) {
    static const unsigned char session_id[] = "porting-server";
    SSL_CTX_set_info_callback(&ctx, count_handshake);
    // Sessions resume from tickets (TLS 1.3 and 1.2) or the server's cache (1.2).
    SSL_CTX_set_session_cache_mode(&ctx, opt.resume ? SSL_SESS_CACHE_SERVER : SSL_SESS_CACHE_OFF);
    if (!opt.resume) SSL_CTX_set_session_ticket_cb(&ctx, nullptr, refuse_ticket, nullptr);
    return SSL_CTX_use_certificate_chain_file(&ctx, opt.cert.c_str()) == 1 &&
           SSL_CTX_use_PrivateKey_file(&ctx, opt.key.c_str(), SSL_FILETYPE_PEM) == 1 &&
           SSL_CTX_check_private_key(&ctx) == 1 && SSL_CTX_load_verify_locations(&ctx, opt.ca.c_str(), nullptr) == 1 &&
           (SSL_CTX_set_verify(&ctx, SSL_VERIFY_PEER | SSL_VERIFY_FAIL_IF_NO_PEER_CERT, nullptr), true) &&
           SSL_CTX_set_session_id_context(&ctx, session_id, sizeof session_id - 1) == 1;
  });
  server.set_tcp_nodelay(true);  // an answer's head and body go out at once, not a delayed ACK apart
  if (!server.is_valid()) {
    std::cerr << "porting-server: cannot set up TLS with the given certificate, key and CA" << std::endl;
    return 1;
  }

  auto refuse = [&](httplib::Response& res) {
    if (opt.hang_after >= 0 && seen++ >= opt.hang_after)
      while (!stopping) std::this_thread::sleep_for(std::chrono::milliseconds(100));  // open, unanswered
    bool first = refused.load() < opt.refuse_first;
    bool after = opt.refuse_after >= 0 && taken.load() >= opt.refuse_after;
    if (!first && !after) {
      ++taken;
      return false;
    }
    ++refused;
    res.status = opt.refuse_status;
    res.set_content(opt.refuse_body, "text/plain");
    return true;
  };

  server.Post("/RPC2", [&](const httplib::Request& req, httplib::Response& res) {
    if (refuse(res)) return;
    std::string method;
    xmlrpc_c::paramList params;
    std::string answer;
    try {
      xmlrpc_c::xml::parseCall(req.body, &method, &params);
      if (method != "porting") throw girerr::error("no such method: " + method);
      params.verifyEnd(2);
      std::string func = params.getString(0), data = params.getString(1);
      take("cli", func, data);
      xmlrpc_c::xml::generateResponse(xmlrpc_c::rpcOutcome(xmlrpc_c::value_boolean(true)), &answer);
    } catch (const std::exception& e) {
      xmlrpc_c::xml::generateResponse(xmlrpc_c::rpcOutcome(xmlrpc_c::fault(e.what())), &answer);
    }
    res.set_content(answer + std::string(opt.answer_bytes, ' '), "text/xml");
  });

  for (std::string dest : {"rank_info", "group_info", "deadlock"}) {
    server.Post(WEB_ROOT + "/" + dest + "/", [&, dest](const httplib::Request& req, httplib::Response& res) {
      if (refuse(res)) return;
      if (!nlohmann::json::accept(req.body)) {
        res.status = 400;
        res.set_content("{\"error\": \"body is not JSON\"}", "application/json");
        return;
      }
      take("web", dest, req.body);
      res.set_content("{\"status\": \"ok\"}" + std::string(opt.answer_bytes, ' '), "application/json");
    });
  }

  int port = opt.port;
  if (port == 0) {
    port = server.bind_to_any_port(opt.address.c_str());
  } else if (!server.bind_to_port(opt.address.c_str(), port)) {
    port = -1;
  }
  if (port < 0) {
    std::cerr << "porting-server: cannot listen on " << opt.address << ":" << opt.port << std::endl;
    return 1;
  }
  if (!opt.port_file.empty()) {
    std::string tmp = opt.port_file + ".tmp";
    std::ofstream(tmp) << port << "\n";
    std::rename(tmp.c_str(), opt.port_file.c_str());
  }
  std::cout << "porting-server listening on https://" << opt.address << ":" << port << std::endl;
  std::jthread stopper([&](std::stop_token stop) {
    const timespec pause{0, 250'000'000};
    while (!stop.stop_requested())
      if (sigtimedwait(&stop_signals, nullptr, &pause) > 0) {
        stopping = true;
        server.stop();
        return;
      }
  });
  bool ok = server.listen_after_bind() || stopping;
  std::cerr << "porting-server: " << g_handshakes << " handshakes, " << g_resumed << " of them resumed" << std::endl;
  return ok ? 0 : 1;
}
