// The test whether a TCP port is free: a bind to it on a host, as the debug server's own bind
// will try it. Its only user is the choice of the debug server's port.
#pragma once

#include <string>

// A predicate (the system's own name): true when a bind to `host`:`port` fails. A test that can't be made (the host doesn't
// resolve, no socket) is not "in use": it throws std::system_error with the reason.
bool check_port_is_used(int port, const std::string& host = "localhost");
