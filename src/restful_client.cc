#include "restful_client.h"

#include "HTTPSClient.h"
#include "log.h"

RestfulClient::RestfulClient(std::string ip, std::string port, std::string server_path, std::string task_name,
                             Seconds forward_retry)
    : PortingClient(std::move(ip), std::move(port), std::move(server_path), std::move(task_name)) {
  if (forwards()) setup_forwarding(forward_retry);
}

bool RestfulClient::post_to_porting(const std::string& interface, const Json& data) {
  std::string text = to_json_text(data);
  LOG_DEBUG("Post to porting; url: {}, data: {}.", interface, text);
  if (forwards()) return forward(text);
  return PostToPorting(interface.c_str(), text.c_str());
}
