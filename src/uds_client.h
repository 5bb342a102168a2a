// A client connection to a Unix-domain stream socket: how a rank that isn't its node's
// local master hands its payloads to the local master.
#pragma once

#include "signal_wait.h"
#include "unique_fd.h"

#include <string>
#include <string_view>

class UDSClient {
 public:
  // Connects to `path`, waiting at most `patience` while the listener's backlog is full (a
  // local master whose accept loop is paused) and never past a signal; throws
  // std::system_error when it can't, std::length_error when the path doesn't fit a socket
  // address.
  explicit UDSClient(const std::string& path, Seconds patience = Seconds(2));
  // Sends all of `msg`; false on any failure. Never raises SIGPIPE. A local master that
  // doesn't read is waited for at most a few seconds, noticing signals meanwhile.
  bool write(std::string_view msg);
  int fd() const { return sock_.get(); }
  // Why the last write failed, and whether it had sent part of its message before.
  const std::string& failure() const { return failure_; }
  bool partly_sent() const { return partly_sent_; }

 private:
  UniqueFd sock_;
  std::string failure_;
  bool partly_sent_ = false;
};
