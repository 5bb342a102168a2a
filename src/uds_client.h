// A client connection to a Unix-domain stream socket: how a rank that isn't its node's
// local master hands its payloads to the local master.
#pragma once

#include "unique_fd.h"

#include <string>
#include <string_view>

class UDSClient {
 public:
  // Connects to `path`; throws std::system_error when it can't, std::length_error when the
  // path doesn't fit a socket address.
  explicit UDSClient(const std::string& path);
  // Sends all of `msg`; false on any failure. Never raises SIGPIPE. A local master that
  // doesn't read is waited for at most a few seconds, noticing signals meanwhile.
  bool write(std::string_view msg);
  int fd() const { return sock_.get(); }

 private:
  UniqueFd sock_;
};
