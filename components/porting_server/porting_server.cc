// porting-server: a reference server for the agent's reports. Serves the XML-RPC method
// "porting" at /RPC2 and the three web paths over HTTPS, requires a client certificate
// from its CA, and records every payload it takes as one JSON line.
#include <httplib.h>
#include <nlohmann/json.hpp>
#include <openssl/ssl.h>
#include <xmlrpc-c/base.hpp>
#include <xmlrpc-c/girerr.hpp>
#include <xmlrpc-c/xml.hpp>

#include <atomic>
#include <chrono>
#include <csignal>
#include <cstdio>
#include <fstream>
#include <iostream>
#include <mutex>
#include <string>

namespace {
const std::string WEB_ROOT = "/plugin/api/v1.0/debugger/mpi_debugger/mpi_task/agent";

struct Options {
  std::string address = "127.0.0.1";
  int port = 0;
  std::string cert, key, ca, record, port_file;
  long refuse_first = 0;
  long refuse_after = -1;  // take this many posts, then refuse every one
  bool quiet = false;
};

[[noreturn]] void usage(const std::string& why) {
  std::cerr << "porting-server: " << why << "\n"
            << "usage: porting-server --cert FILE --key FILE --ca FILE --record FILE [--address A] [--port P]\n"
            << "                      [--port-file FILE] [--refuse-first N] [--refuse-after N] [--quiet]\n"
            << "--refuse-first N and --refuse-after N answer HTTP 503, for tests of a failing server.\n";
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
    else if (a == "--quiet") o.quiet = true;
    else usage("unknown option " + a);
  }
  if (o.cert.empty() || o.key.empty() || o.ca.empty() || o.record.empty()) usage("--cert, --key, --ca and --record are required");
  return o;
}

class Recorder {
 public:
  Recorder(const std::string& path, bool quiet) : out_(path, std::ios::app), quiet_(quiet) {
    if (!out_) throw std::runtime_error("cannot open record file " + path);
  }
  void record(const std::string& channel, const std::string& destination, const std::string& payload) {
    using namespace std::chrono;
    double now = duration<double>(system_clock::now().time_since_epoch()).count();
    nlohmann::json line = {{"time", now}, {"channel", channel}, {"destination", destination}, {"payload", payload}};
    std::lock_guard lock(mutex_);
    out_ << line.dump(-1, ' ', false, nlohmann::json::error_handler_t::replace) << std::endl;
    if (!quiet_) std::cout << "[" << channel << "] " << destination << ": " << payload.substr(0, 120)
                           << (payload.size() > 120 ? "..." : "") << std::endl;
  }

 private:
  std::ofstream out_;
  bool quiet_;
  std::mutex mutex_;
};
}  // namespace

int main(int argc, char** argv) {
  Options opt = parse(argc, argv);
  std::signal(SIGPIPE, SIG_IGN);
  Recorder recorder(opt.record, opt.quiet);
  std::atomic<long> refused{0}, taken{0};

  httplib::SSLServer server([&](SSL_CTX& ctx) {
    static const unsigned char session_id[] = "porting-server";
    return SSL_CTX_use_certificate_chain_file(&ctx, opt.cert.c_str()) == 1 &&
           SSL_CTX_use_PrivateKey_file(&ctx, opt.key.c_str(), SSL_FILETYPE_PEM) == 1 &&
           SSL_CTX_check_private_key(&ctx) == 1 && SSL_CTX_load_verify_locations(&ctx, opt.ca.c_str(), nullptr) == 1 &&
           (SSL_CTX_set_verify(&ctx, SSL_VERIFY_PEER | SSL_VERIFY_FAIL_IF_NO_PEER_CERT, nullptr), true) &&
           SSL_CTX_set_session_id_context(&ctx, session_id, sizeof session_id - 1) == 1;
  });
  if (!server.is_valid()) {
    std::cerr << "porting-server: cannot set up TLS with the given certificate, key and CA" << std::endl;
    return 1;
  }

  auto refuse = [&](httplib::Response& res) {
    bool first = refused.load() < opt.refuse_first;
    bool after = opt.refuse_after >= 0 && taken.load() >= opt.refuse_after;
    if (!first && !after) {
      ++taken;
      return false;
    }
    ++refused;
    res.status = 503;
    res.set_content("refused for testing", "text/plain");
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
      recorder.record("cli", func, data);
      xmlrpc_c::xml::generateResponse(xmlrpc_c::rpcOutcome(xmlrpc_c::value_boolean(true)), &answer);
    } catch (const std::exception& e) {
      xmlrpc_c::xml::generateResponse(xmlrpc_c::rpcOutcome(xmlrpc_c::fault(e.what())), &answer);
    }
    res.set_content(answer, "text/xml");
  });

  for (std::string dest : {"rank_info", "group_info", "deadlock"}) {
    server.Post(WEB_ROOT + "/" + dest + "/", [&, dest](const httplib::Request& req, httplib::Response& res) {
      if (refuse(res)) return;
      if (!nlohmann::json::accept(req.body)) {
        res.status = 400;
        res.set_content("{\"error\": \"body is not JSON\"}", "application/json");
        return;
      }
      recorder.record("web", dest, req.body);
      res.set_content("{\"status\": \"ok\"}", "application/json");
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
  return server.listen_after_bind() ? 0 : 1;
}
