// The web-mode channel: the local master hands every payload to the HTTPS posting
// library; other ranks forward to their local master.
#pragma once

#include "porting_client.h"

class RestfulClient : public PortingClient {
 public:
  RestfulClient(std::string ip, std::string port, Forwarding to, std::string task_name,
                Seconds forward_retry = Seconds(1));
  ~RestfulClient() override { stop_delivery(); }
  bool post_to_porting(const std::string& interface, const Json& data) override;
};
