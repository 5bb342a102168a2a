// The address of a Unix-domain socket path, for the collection server that binds it and the
// clients that connect to it (other ranks, the tests); a path too long for an address is
// reached through a descriptor of its directory.
#pragma once

#include "unique_fd.h"

#include <sys/socket.h>
#include <sys/un.h>

#include <string>

// Throws std::length_error when `path` doesn't fit a socket address.
sockaddr_un unix_address(const std::string& path);

// The address to bind or connect `path` by, whatever its length: a path longer than an address
// holds is named through /proc/self/fd and a descriptor of its directory, held while this
// lives. Throws std::system_error when that directory can't be opened, std::length_error when
// even its last component doesn't fit.
class UnixAddress {
 public:
  explicit UnixAddress(const std::string& path);
  const sockaddr* get() const { return reinterpret_cast<const sockaddr*>(&addr_); }
  socklen_t size() const { return sizeof addr_; }

 private:
  UniqueFd dir_;
  sockaddr_un addr_{};
};
