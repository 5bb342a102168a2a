// The web-mode reporting client: on the local master its WebChannel hands every payload to the
// HTTPS posting library; other ranks forward to their local master.
#pragma once

#include "channel.h"
#include "porting_client.h"

class RestfulClient : public PortingClient {
 public:
  // `cert_dir`: the certificates of the local master's posts.
  RestfulClient(std::string ip, std::string port, Forwarding to, std::string task_name, std::string cert_dir,
                Seconds forward_retry = Seconds(1));
};

// JSON text over HTTPS to a path of the server's web interface, through the posting library.
class WebChannel : public Channel {
 public:
  // Sets the library up for the server at `ip`:`port` with the certificates of `cert_dir`;
  // ready() says whether it took them.
  WebChannel(const std::string& ip, const std::string& port, const std::string& cert_dir);
  bool ready() const override { return ready_; }
  PostOutcome post(const std::string& path, const std::string& text) override;

 private:
  LibcurlSetUp libcurl_;  // first: before the library's own set-up
  bool ready_ = false;
};
