// The reference server's web page over plain HTTP: the page itself (one HTML file built into the
// binary), the tasks and each task's job as JSON. Listens on loopback unless told otherwise;
// serves on a thread of its own, stopped and joined by its destructor.
#pragma once

#include "job_view.h"

#include <memory>
#include <optional>
#include <string>

class WebUi {
 public:
  // `where` is "ADDR:PORT" (port 0: any free one). An address off the loopback is refused
  // unless `allow_remote`: the page shows stacks and debug ports.
  WebUi(JobBook& book, const std::string& where, bool allow_remote);
  ~WebUi();
  WebUi(const WebUi&) = delete;
  WebUi& operator=(const WebUi&) = delete;

  // Binds and starts serving; false with `error` set when it can't.
  bool start(std::string& error);
  int port() const { return port_; }
  const std::string& address() const { return address_; }

 private:
  struct Impl;
  std::unique_ptr<Impl> impl_;
  std::string address_;
  int port_ = -1;
  bool allow_remote_;
};

// Whether `address` (IPv4, IPv6 or "localhost") lies on the loopback.
bool is_loopback(const std::string& address);
// The page, as built into the binary.
const std::string& web_ui_page();
