// The web-mode reporting client: on the local master its WebChannel hands every payload to the
// HTTPS posting library; other ranks forward to their local master.
#pragma once

#include "channel.h"
#include "porting_client.h"

class RestfulClient : public PortingClient {
 public:
  RestfulClient(std::string ip, std::string port, Forwarding to, std::string task_name,
                Seconds forward_retry = Seconds(1));
};

// JSON text over HTTPS to a path of the server's web interface, through the posting library.
class WebChannel : public Channel {
 public:
  PostOutcome post(const std::string& path, const std::string& text) override;
};
