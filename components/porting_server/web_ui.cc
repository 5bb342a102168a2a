/*
 * Serves the job book as one HTML page plus JSON views over HTTP, on a thread of its own. The
 * constructor only parses the ADDR:PORT string. start() then checks the port and the loopback
 * rule, registers the routes, binds, and hands the bound socket to the serving thread. Each
 * request reads the shared JobBook with the current wall-clock time. Impl's destructor stops the
 * server and joins the thread.
 */
#include "web_ui.h"

#include <httplib.h>

#include <arpa/inet.h>

#include <chrono>
#include <charconv>
#include <cstdio>
#include <thread>

namespace {
double wall_now() {
  using namespace std::chrono;
  return duration<double>(system_clock::now().time_since_epoch()).count();
}

// The page's own script and style are inline; it fetches nothing but this server's JSON.
void no_surprises(httplib::Response& res) {
  res.set_header("Content-Security-Policy",
                 "default-src 'none'; script-src 'unsafe-inline'; style-src 'unsafe-inline'; connect-src 'self'; "
                 "img-src data:; base-uri 'none'; form-action 'none'; frame-ancestors 'none'");
  res.set_header("X-Content-Type-Options", "nosniff");
  res.set_header("Referrer-Policy", "no-referrer");
  res.set_header("Cache-Control", "no-store");
}

void send_json(httplib::Response& res, const nlohmann::ordered_json& j) {
  no_surprises(res);
  // Compact output; the replace handler substitutes invalid UTF-8 in the book's strings, so dump
  // cannot throw on them.
  res.set_content(j.dump(-1, ' ', false, nlohmann::ordered_json::error_handler_t::replace), "application/json");
}
}  // namespace

bool is_loopback(const std::string& address) {
  if (address == "localhost") return true;
  in_addr v4{};
  if (inet_pton(AF_INET, address.c_str(), &v4) == 1) return (ntohl(v4.s_addr) >> 24) == 127;
  in6_addr v6{};
  // Only ::1 counts; other host names than "localhost" are never resolved and give false.
  if (inet_pton(AF_INET6, address.c_str(), &v6) == 1) return IN6_IS_ADDR_LOOPBACK(&v6);
  return false;
}

struct WebUi::Impl {
  JobBook& book;
  httplib::Server server;
  std::thread thread;
  explicit Impl(JobBook& b) : book(b) {}
  // stop() must come first: join alone would wait forever on the listen loop still running on the
  // thread.
  ~Impl() {
    server.stop();
    if (thread.joinable()) thread.join();
  }
};

WebUi::WebUi(JobBook& book, const std::string& where, bool allow_remote)
    : impl_(std::make_unique<Impl>(book)), allow_remote_(allow_remote) {
  // rfind keeps an IPv6 address's inner colons: "[::1]:8080" splits into "[::1]" and "8080".
  auto colon = where.rfind(':');
  if (colon == std::string::npos) {
    address_ = "127.0.0.1";
    std::string_view p(where);
    auto [end, ec] = std::from_chars(p.data(), p.data() + p.size(), port_);
    // An empty port or trailing text such as "80x" leaves -1, which start() rejects.
    if (ec != std::errc() || end != p.data() + p.size()) port_ = -1;
  } else {
    address_ = where.substr(0, colon);
    if (address_.size() > 2 && address_.front() == '[' && address_.back() == ']') address_ = address_.substr(1, address_.size() - 2);
    if (address_.empty()) address_ = "127.0.0.1";
    std::string_view p(where.c_str() + colon + 1);
    auto [end, ec] = std::from_chars(p.data(), p.data() + p.size(), port_);
    if (ec != std::errc() || end != p.data() + p.size()) port_ = -1;
  }
}

WebUi::~WebUi() = default;

bool WebUi::start(std::string& error) {
  if (port_ < 0 || port_ > 65535) {
    error = "--ui takes ADDR:PORT";
    return false;
  }
  if (!allow_remote_ && !is_loopback(address_)) {
    error = "--ui " + address_ + " is not a loopback address: the page shows the ranks' stacks and debug ports; "
            "add --ui-allow-remote to serve it there";
    return false;
  }
  auto& s = impl_->server;
  JobBook& book = impl_->book;
  auto page = [](const httplib::Request&, httplib::Response& res) {
    no_surprises(res);
    res.set_content(web_ui_page(), "text/html; charset=utf-8");
  };
  s.Get("/", page);
  s.Get(R"(/task/(.+))", page);
  s.Get("/api/tasks", [&book](const httplib::Request&, httplib::Response& res) { send_json(res, book.tasks(wall_now())); });
  s.Get(R"(/api/task/(.+))", [&book](const httplib::Request& req, httplib::Response& res) {
    std::optional<long> job;
    // Without ?job= the book gets nullopt; a given job must parse whole, so "12x" or an empty
    // value answers 400.
    if (req.has_param("job")) {
      long n = 0;
      auto v = req.get_param_value("job");
      auto [end, ec] = std::from_chars(v.data(), v.data() + v.size(), n);
      if (ec != std::errc() || end != v.data() + v.size()) {
        res.status = 400;
        send_json(res, {{"error", "job is a number"}});
        return;
      }
      job = n;
    }
    auto view = book.task(req.matches[1].str(), job, wall_now());
    if (!view) {
      res.status = 404;
      send_json(res, {{"error", "no such task or job"}});
      return;
    }
    send_json(res, *view);
  });
  // Port 0 takes the port bind_to_any_port chose, so port() reports the real one; a failed bind
  // leaves port_ negative.
  if (port_ == 0) port_ = s.bind_to_any_port(address_.c_str());
  else if (!s.bind_to_port(address_.c_str(), port_)) port_ = -1;
  if (port_ < 0) {
    error = "cannot listen on " + address_ + " for the page";
    return false;
  }
  impl_->thread = std::thread([this] {
    // What escapes ends the page only, never the server it shows.
    try {
      impl_->server.listen_after_bind();
    } catch (const std::exception& e) {
      std::fprintf(stderr, "porting-server: the page stopped: %s\n", e.what());
    }
  });
  return true;
}
