// The address of a Unix-domain socket path, for the collection server that binds it and the
// clients that connect to it (other ranks, the tests).
#pragma once

#include <sys/un.h>

#include <string>

// Throws std::length_error when `path` doesn't fit a socket address.
sockaddr_un unix_address(const std::string& path);
