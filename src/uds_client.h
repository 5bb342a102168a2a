// A client connection to a Unix-domain stream socket: how a rank that isn't its node's
// local master hands its payloads to the local master.
#pragma once

#include "utils.h"

#include <string>
#include <string_view>

class UDSClient {
 public:
  // Connects to `path`; throws std::system_error when it can't, std::length_error when the
  // path doesn't fit a socket address.
  explicit UDSClient(const std::string& path);
  // Sends all of `msg`; false on any failure. Never raises SIGPIPE.
  bool write(std::string_view msg);

 private:
  UniqueFd sock_;
};
