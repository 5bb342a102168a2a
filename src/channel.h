// A channel: how the local master's payloads reach the porting server, one post of a payload's
// JSON text at a time. PortingClient holds one and calls it (from its delivery's thread once
// that runs); RestfulClient and RpcClient make theirs, tests give it one that records. Also the
// process-wide libcurl set-up that both of the agent's channels make first.
#pragma once

#include <string>

// What became of one post.
enum class PostResult {
  taken,      // the server took it
  not_taken,  // it surely didn't: no connection, no TLS, an HTTP 5xx, an XML-RPC fault
  uncertain,  // no answer after it was sent: it may have been taken
  refused,    // the server answered no (an HTTP 4xx, a false result): sending again won't help
};

// What became of one post and, when it wasn't taken, why: what the transfer or the server said.
struct PostOutcome {
  PostResult result = PostResult::taken;
  std::string why;
};

class Channel {
 public:
  virtual ~Channel() = default;
  // Whether it could set itself up.
  virtual bool ready() const { return true; }
  // Posts `text` to `destination` of the server. What it raises counts as uncertain: the
  // payload may have been taken. Calls may overlap: each has a connection of its own.
  virtual PostOutcome post(const std::string& destination, const std::string& text) = 0;
};

// libcurl's process-wide set-up, which must come before any handle or share and before any
// thread that uses libcurl: once per process, by the first channel made. A channel's first
// member.
class LibcurlSetUp {
 public:
  LibcurlSetUp();
};
