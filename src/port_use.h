// The test whether a TCP port is free: a bind to it on a host, as the debug server's own bind
// will try it. Its only user is the choice of the debug server's port.
#pragma once

#include <stdexcept>
#include <string>

// A port test that can't be made (the host doesn't resolve, no socket): not "in use".
class PortTestError : public std::runtime_error {
 public:
  using std::runtime_error::runtime_error;
};
// True when a bind to `host`:`port` fails. Throws PortTestError when it can't be tried.
bool check_port_is_used(int port, const std::string& host = "localhost");
