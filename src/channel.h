// A channel: how the local master's payloads reach the porting server, one post of a payload's
// JSON text at a time. PortingClient holds one and calls it (from its delivery's thread once
// that runs); RestfulClient and RpcClient make theirs, tests give it one that records.
#pragma once

#include <stdexcept>
#include <string>

// What became of one post.
enum class PostResult {
  taken,      // the server took it
  not_taken,  // it surely didn't: no connection, no TLS, an HTTP 5xx, an XML-RPC fault
  uncertain,  // no answer after it was sent: it may have been taken
  refused,    // the server answered no (an HTTP 4xx, a false result): sending again won't help
};

// A failed post, as the channel can tell it: whether the server may have taken the payload.
class PostFailure : public std::runtime_error {
 public:
  PostFailure(PostResult result, const std::string& what) : std::runtime_error(what), result(result) {}
  PostResult result;
};

class Channel {
 public:
  virtual ~Channel() = default;
  // Posts `text` to `destination` of the server. False: the server answered no. Raises
  // PostFailure (or another error: it may then have been taken) when the call failed. Calls
  // may overlap: each has a connection of its own.
  virtual bool post(const std::string& destination, const std::string& text) = 0;
};
