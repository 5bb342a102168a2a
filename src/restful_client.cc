#include "restful_client.h"

#include "HTTPSClient.h"
#include "post_status.h"

#include <charconv>

// Only this project's posting library has it; another one may not.
extern "C" int PostToPortingStatus(const char*, const char*, char*, int) __attribute__((weak));

RestfulClient::RestfulClient(std::string ip, std::string port, Forwarding to, std::string task_name,
                             std::string cert_dir, Seconds forward_retry)
    : PortingClient(std::move(ip), std::move(port), std::move(to), std::move(task_name)) {
  if (forwards())
    setup_forwarding(forward_retry);
  else
    set_channel(std::make_unique<WebChannel>(this->ip, this->port, cert_dir));
}

WebChannel::WebChannel(const std::string& ip, const std::string& port, const std::string& cert_dir) {
  int number = 0;  // the library refuses 0, as any port outside 1 to 65535
  std::from_chars(port.data(), port.data() + port.size(), number);
  // False: the library refused its settings (this project's says why on standard error).
  ready_ = SetInfo(ip.c_str(), number, (cert_dir + "/").c_str());
}

PostOutcome WebChannel::post(const std::string& path, const std::string& text) {
  if (!PostToPortingStatus) {
    // Another posting library: it says only yes or no, so a no may have been taken.
    if (PostToPorting(path.c_str(), text.c_str())) return {};
    return {PostResult::uncertain, "the posting library answered false"};
  }
  char detail[512] = "";
  switch (PostToPortingStatus(path.c_str(), text.c_str(), detail, sizeof detail)) {
    case POST_TAKEN: return {};
    case POST_NOT_TAKEN: return {PostResult::not_taken, detail};
    case POST_REFUSED: return {PostResult::refused, detail};
    default: return {PostResult::uncertain, detail};
  }
}
