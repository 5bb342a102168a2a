#include "agent.h"

#include "HTTPSClient.h"
#include "command_line.h"
#include "constant.h"
#include "log.h"
#include "restful_client.h"
#include "rpc_client.h"

#include <curl/curl.h>
#include <dlfcn.h>

#include <cmath>
#include <iostream>
#include <sstream>
#include <thread>

namespace fs = std::filesystem;

Agent::Agent(AgentTimings t) : timings(t) {}

Agent::~Agent() { clear_env(); }

void Agent::add_signal_handlers() {
  install_signal_handler([this](int signum) { quit(signum); });
}

void Agent::quit(int signum) {
  LOG_WARNING("Recieved signal[{}]", signum);
  signalled_ = true;
  clear_env();
}

void Agent::clear_env() {
  if (lldb_server_process) lldb_server_process->kill();
}

void Agent::shutdown() {
  clear_env();
  if (uds_server) delete_socket_file(uds_server->path());
}

void Agent::make_work_directory() {
  delete_dir(work_directory);
  fs::create_directories(work_directory);
  fs::permissions(work_directory, fs::perms::owner_all, fs::perm_options::replace);
}

bool Agent::post_rank_status(const Json& port, const std::string& msg, int status) {
  try {
    return porting->update_rank_info(port, msg, status);
  } catch (const std::exception& e) {
    LOG_ERROR("Failed to post the rank status: {}", e.what());
    return false;
  }
}

bool Agent::initialize() {
  add_signal_handlers();
  root_dir = get_work_directory();
  const bool local_master = is_local_master();
  const auto global_rank = get_global_rank();

  std::string socket_path;
  if (!local_master) {
    if (!global_rank) {
      // Without a global rank there is no way to find the local master's socket.
      LOG_ERROR("failed to get global rank: local rank {} is set, but no global rank variable is",
                get_local_rank().value_or(0));
      return false;
    }
    socket_path = (root_dir / ("rank" + std::to_string(get_local_master())) / SOCKET_FILE).string();
  }
  std::string cert_dir = (root_dir / "tavorin").string();
  // Only the local master talks HTTPS; once, before any thread starts.
  if (local_master) curl_global_init(CURL_GLOBAL_DEFAULT);

  const auto& cl = CommandLine::ip;
  if (CommandLine::mode == "web") {
    porting = std::make_unique<RestfulClient>(*cl, *CommandLine::port, socket_path, *CommandLine::task_name,
                                              timings.forward_retry);
    if (local_master) {
      bool ready = false;
      try {
        ready = SetInfo(cl->c_str(), static_cast<int>(*natural_value(*CommandLine::port)), (cert_dir + "/").c_str()) &&
                try_to_connect_porting();
      } catch (const std::exception& e) {
        LOG_ERROR("Web-mode set-up failed: {}", e.what());
      }
      if (!ready) {
        LOG_ERROR("{}", std::string(MPI_ERROR_FLAG_NUM, '-'));
        LOG_ERROR("Failed to access the porting server.");
        return false;
      }
    }
  } else {
    porting = std::make_unique<RpcClient>(*cl, *CommandLine::port, socket_path, *CommandLine::task_name, cert_dir,
                                          timings.forward_retry);
  }

  if (!global_rank) {
    post_rank_status(nullptr, "failed to get global rank", 2);
    return false;
  }

  work_directory = root_dir / ("rank" + std::to_string(*global_rank));
  make_work_directory();
  config_logging((work_directory / "agent.log").string(), CommandLine::debug);

  if (local_master) {
    buffer = std::make_unique<TracePool>(BUFFER_CAPACITY);
    status_buffer = std::make_unique<TextList>();
    deadlock_buffer = std::make_unique<TextList>();
    uds_server = std::make_unique<AgentServer>((work_directory / SOCKET_FILE).string(), *buffer, *status_buffer,
                                               *deadlock_buffer);
    uds_server_thread = [this] { uds_server->start(); };
    report_thread = [this] { report(); };
    thread = [this] { report_start_status(); };
  }
  return true;
}

void Agent::start_background(const std::function<void()>& body, const char* name) {
  std::thread([body, name] {
    agentlog::set_thread_name(name);
    body();
  }).detach();
}

void Agent::run() {
  if (uds_server_thread) start_background(uds_server_thread, "uds-accept");
  if (report_thread) start_background(report_thread, "report");
  if (thread) start_background(thread, "status");
  if (!launch_workload()) return;
  wait_lldb_server();
  clear_env();
  check_trace_pool(timings.exit_timeout);
}

void Agent::wait_lldb_server() {
  while (lldb_server_process->running()) {
    if (lldb_server_process->exit_fd() >= 0)
      main_wait(lldb_server_process->exit_fd(), std::nullopt);
    else
      main_sleep(Seconds(0.1));
  }
}

bool Agent::try_to_connect_porting() {
  for (int attempt = 0; attempt < ATTEMPT_TIMES; ++attempt) {
    bool taken = false;
    try {
      taken = porting->update_group_info();
    } catch (const std::exception& e) {
      LOG_WARNING("Probe of the porting server failed: {}", e.what());
    }
    if (taken) return true;
    main_sleep(timings.attempt_interval);
  }
  return false;
}

// ---------------------------------------------------------------- debug-server launch

int Agent::get_lldb_server_port(int count) {
  int port = LLDB_SERVER_PORT_BASE + static_cast<int>(get_local_rank().value_or(0)) * PORT_NUM_PER_RANK + count;
  if (check_port_is_used(port)) {
    LOG_INFO("lldb-server port {} is in used, try again.", port);
    return -1;
  }
  return port;
}

Environment Agent::init_lldb_server_env() {
  Environment env = current_environment();
  env.erase("LD_PRELOAD");
  std::vector<std::string> preload;
  if (void* probe = ::dlopen("libstdc++.so.6.0.30", RTLD_NOW | RTLD_LOCAL))
    ::dlclose(probe);
  else
    preload.push_back((root_dir / "libstdc++.so").string());
  preload.push_back((root_dir / "libvostra.so").string());
  env["LD_PRELOAD"] = join(preload, ":");
  env["ROOT_DIR"] = (root_dir / ("rank" + std::to_string(get_local_master()))).string();
  env["DYLD_INSERT_LIBRARIES"] = "/dev/null";
  env["DEADLOCK_INTERVAL"] = CommandLine::deadlock_interval.value_or("");

  auto library_path = env.find("LD_LIBRARY_PATH");
  if (library_path != env.end()) {
    std::string value = library_path->second;
    env.erase(library_path);
    if (!value.empty()) {
      std::vector<std::string> entries;
      std::stringstream in(value);
      for (std::string entry; std::getline(in, entry, ':');)
        if (auto t = trim(entry); !t.empty()) entries.push_back(t);
      if (!entries.empty()) entries.erase(entries.begin());
      env["LD_LIBRARY_PATH"] = join(entries, ":");
    }
  }
  return env;
}

std::vector<std::string> Agent::init_lldb_server_cmd(const std::string& path, int port) {
  std::vector<std::string> cmd{path + "/lldb-server", "g", "0.0.0.0:" + std::to_string(port)};
  const std::string node_pids = CommandLine::node_pids.value_or(std::string(AgentConstants::UNKNOWN));
  if (node_pids == AgentConstants::UNKNOWN) {
    cmd.push_back("--");
    for (auto& w : CommandLine::workload.value_or(std::vector<std::string>{})) cmd.push_back(w);
    return cmd;
  }
  auto fail = [this](const std::string& report) {
    post_rank_status("", report, 2);
    return std::vector<std::string>{};
  };
  Json map;
  try {
    map = Json::parse(node_pids);
  } catch (const Json::exception& e) {
    LOG_ERROR("Failed to decode node_pids: {}.", e.what());
    return fail(e.what());
  }
  LOG_INFO("Attach mode, node_pids: {}", to_json_text(map));
  std::string host = get_hostname();
  if (host.empty()) {
    LOG_ERROR("Failed to get hostname.");
    return fail("Failed to get hostname.");
  }
  const long index = get_local_rank().value_or(0);
  std::string lookup_error;
  if (!map.is_object())
    lookup_error = "node_pids is not a JSON object";
  else if (!map.contains(host))
    lookup_error = "no member for host " + host;
  else if (!map[host].is_array())
    lookup_error = "the member for host " + host + " is not an array";
  else if (index < 0 || static_cast<std::size_t>(index) >= map[host].size())
    lookup_error = "no element at local rank " + std::to_string(index) + " for host " + host;
  if (!lookup_error.empty()) {
    LOG_ERROR("Failed to get attach pid: {}.", lookup_error);
    return fail(lookup_error);
  }
  const Json& element = map[host][static_cast<std::size_t>(index)];
  if (!element.is_string() || !check_pid(element.get<std::string>())) {
    LOG_ERROR("Attach pid is invalid: {}.", element.is_string() ? element.get<std::string>() : to_json_text(element));
    return fail("Attach pid is invalid.");
  }
  auto pid = natural_value(element.get<std::string>());
  set_attach_pid(static_cast<long>(std::min<unsigned long long>(*pid, std::numeric_limits<long>::max())));
  cmd.push_back("--attach");
  cmd.push_back(element.get<std::string>());
  return cmd;
}

bool Agent::launch_workload() {
  Environment env = init_lldb_server_env();
  std::string last_error;
  for (int count = 0; count < PORT_NUM_PER_RANK && !signalled_; ++count) {
    int port = get_lldb_server_port(count);
    if (port == -1) continue;
    auto cmd = init_lldb_server_cmd(root_dir.string(), port);
    if (cmd.empty()) return false;
    try {
      lldb_server_process = std::make_unique<ChildProcess>(cmd, env);
    } catch (const std::system_error& e) {
      LOG_ERROR("Failed to launch lldbserver: {}.", e.what());
      post_rank_status("", e.what(), 2);
      return false;
    }
    std::string out, err;
    bool running = lldb_server_process->communicate(timings.launch_test, out, err);
    if (running && !signalled_) {
      LOG_INFO("Success to launch lldbserver, cmd: {}.", join(cmd, " "));
      lldb_server_process->drain_in_background();
      lldb_server_port = port;
      post_rank_status(port, "", 1);
      return true;
    }
    lldb_server_process.reset();
    last_error = to_valid_utf8(err);
    if (!err.empty()) {
      LOG_ERROR("Failed to launch lldbserver: {}.", last_error);
      break;
    }
  }
  post_rank_status("", last_error, 2);
  return false;
}

// ---------------------------------------------------------------- report loops

Json Agent::parse_trace(std::string_view trace) {
  Json record = Json::object();
  auto& pairs = record.get_ref<Json::object_t&>();
  std::string_view rest = trim_view(trace);
  for (;;) {
    auto semicolon = rest.find(';');
    std::string_view piece = trim_view(rest.substr(0, semicolon));
    auto colon = piece.find(':');
    if (colon != std::string_view::npos && piece.find(':', colon + 1) == std::string_view::npos) {
      // A repeated key takes the new value and keeps its first place.
      auto [it, added] = pairs.emplace(std::string(piece.substr(0, colon)), std::string(piece.substr(colon + 1)));
      if (!added) it->second = std::string(piece.substr(colon + 1));
    }
    if (semicolon == std::string_view::npos) break;
    rest.remove_prefix(semicolon + 1);
  }
  return record;
}

void Agent::report() {
  for (;;) {
    try {
      report_group_info();
    } catch (const std::exception& e) {
      LOG_ERROR("Failed to post trace groups: {}", e.what());
    }
    try {
      report_deadlock_info();
    } catch (const std::exception& e) {
      LOG_ERROR("Failed to post deadlock reports: {}", e.what());
    }
    std::this_thread::sleep_for(timings.report_interval);
  }
}

void Agent::report_group_info() {
  Json records = Json::array();
  while (buffer->size() > 0 && records.size() < BATCH_LIMIT) records.push_back(parse_trace(buffer->pop()));
  if (!records.empty()) porting->update_group_info(std::move(records));
}

void Agent::report_deadlock_info() {
  Json records = Json::array();
  while (records.size() < BATCH_LIMIT) {
    auto text = deadlock_buffer->pop_newest();
    if (!text) break;
    Json record = parse_trace(*text);
    LOG_DEBUG("trace_param is {}", to_json_text(record));
    records.push_back(std::move(record));
  }
  if (!records.empty()) porting->update_deadlock_info(records);
}

namespace {
// Calls `take` for each JSON object in `text`, in order; what isn't one is logged and dropped.
void for_each_json_object(const std::string& text, const std::function<void(const Json&)>& take) {
  std::istringstream in(text);
  auto drop = [&](std::size_t from, std::size_t to) {
    LOG_WARNING("Dropped a status text that is not a JSON object: {}", text.substr(from, to - from));
  };
  for (;;) {
    in >> std::ws;
    if (in.peek() == std::char_traits<char>::eof()) return;
    auto start = static_cast<std::size_t>(in.tellg());
    try {
      Json value;
      in >> value;
      if (value.is_object())
        take(value);
      else
        drop(start, in.eof() ? text.size() : static_cast<std::size_t>(in.tellg()));
    } catch (const Json::exception&) {
      // Resume at the next object, so a damaged neighbour costs nothing valid.
      auto next = text.find('{', start + 1);
      drop(start, next == std::string::npos ? text.size() : next);
      if (next == std::string::npos) return;
      in.clear();
      in.seekg(static_cast<std::streamoff>(next));
    }
    if (in.eof()) return;
  }
}
}  // namespace

void Agent::report_status_once() {
  Json body = {{AgentConstants::TASK_NAME, ""}, {AgentConstants::RANK_INFO_LIST, Json::array()}};
  Json& list = body[AgentConstants::RANK_INFO_LIST];
  Json& name = body[AgentConstants::TASK_NAME];
  while (list.size() < BATCH_LIMIT) {
    auto text = status_buffer->pop_newest();
    if (!text) break;
    LOG_DEBUG("body_str is {}", *text);
    for_each_json_object(*text, [&](const Json& msg) {
      if (name.is_null() || name == "") {
        auto it = msg.find(AgentConstants::TASK_NAME);
        name = it == msg.end() ? Json() : *it;
      }
      auto entries = msg.find(AgentConstants::RANK_INFO_LIST);
      if (entries != msg.end() && entries->is_array())
        for (auto& entry : *entries) list.push_back(entry);
    });
  }
  if (!list.empty()) porting->batch_update_rank_info(body);
}

void Agent::report_start_status() {
  for (;;) {
    try {
      report_status_once();
    } catch (const std::exception& e) {
      LOG_ERROR("Failed to post the merged rank status: {}", e.what());
    }
    std::this_thread::sleep_for(timings.status_interval);
  }
}

void Agent::check_trace_pool(Seconds timeout) {
  if (!buffer) return;
  const long checks = std::lround(std::floor(timeout / timings.exit_interval));
  for (long i = 0; i < checks && buffer->size() > 0; ++i) main_sleep(timings.exit_interval);
}

// ---------------------------------------------------------------- entry

int agent_main(int argc, char** argv, const AgentTimings& timings) {
  agentlog::set_thread_name("main");
  // Lives until the process ends: the detached threads use it through the linger.
  static Agent* agent = nullptr;
  try {
    [&] {
      if (!process_command_line("agent", "", {{CommandLine::add_options, CommandLine::process_args}}, argc, argv))
        return;
      if (!pre_check_for_agent_input()) return;
      agent = new Agent(timings);
      if (!agent->initialize()) return;
      agent->run();
    }();
  } catch (const std::exception& e) {
    std::cerr << "agent: " << e.what() << std::endl;
    if (agentlog::configured()) LOG_ERROR("agent: {}", e.what());
    if (agent) agent->shutdown();
    return 1;
  }
  main_sleep(timings.linger);
  if (agent && agent->uds_server)
    while (agent->uds_server->open_connections() > 0) main_sleep(Seconds(0.2));
  if (agent) agent->shutdown();
  return 0;
}
