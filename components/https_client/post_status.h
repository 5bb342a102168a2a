// What became of one POST made with libcurl, as the HTTPS posting library reports it through
// PostToPortingStatus and as the agent's command-line channel reads its own: whether the
// server took the payload, surely didn't, may have, or answered no.
#pragma once

#include "descriptor_room.h"

#include <curl/curl.h>

#include <cstddef>
#include <string>

enum PostStatus { POST_TAKEN = 0, POST_NOT_TAKEN = 1, POST_UNCERTAIN = 2, POST_REFUSED = 3 };

// Answers are a few hundred bytes; more is cut, and the call counts as failed.
constexpr std::size_t MAX_ANSWER = 1 << 20;

// `rc` and the HTTP status of a finished transfer of a `body_size` byte request.
inline PostStatus post_status(CURL* curl, CURLcode rc, std::size_t body_size) {
  long http = 0;
  curl_easy_getinfo(curl, CURLINFO_RESPONSE_CODE, &http);
  if (rc == CURLE_OK) {
    if (http >= 200 && http < 300) return POST_TAKEN;
    if (http >= 500) return POST_NOT_TAKEN;  // the server failed it: it may take it later
    return POST_REFUSED;
  }
  // A server can't have taken a request it didn't receive whole.
  curl_off_t sent = 0;
  curl_easy_getinfo(curl, CURLINFO_SIZE_UPLOAD_T, &sent);
  if (http == 0 && sent < static_cast<curl_off_t>(body_size)) return POST_NOT_TAKEN;
  return POST_UNCERTAIN;
}

// Why a transfer failed, as curl says it; when it could not connect while this process lacked
// the descriptors to, that comes first: curl's words alone blame a server that may well be up.
inline std::string post_failure_text(CURLcode rc, const char* error) {
  std::string said = error && error[0] ? error : curl_easy_strerror(rc);
  if (rc == CURLE_COULDNT_CONNECT || rc == CURLE_COULDNT_RESOLVE_HOST)
    if (auto why = descriptor_room::shortage()) return "the server was not reached: " + *why + " (curl: " + said + ")";
  return said;
}
