// The HTTPS posting library of the web mode (libHTTPSClient.so, staged beside the agent).
// SetInfo once before any post; PostToPorting may be called from several threads at once.
#pragma once

extern "C" {
// Remembers the server and checks that posting can begin: the CA file, the client
// certificate and its key (password from the key-password library) of `workDir`.
bool SetInfo(const char* ip, int port, const char* workDir);
// One HTTPS POST of the JSON text `data` to `url` on the server; true for a 2xx answer.
bool PostToPorting(const char* url, const char* data);
// The same post, telling what became of it (a PostStatus of post_status.h) and, in `detail`
// (zero-terminated, at most `detail_size` bytes), why it failed: the curl error, or the HTTP
// status and the first bytes of the answer. An addition of this library: callers that may
// meet another posting library look it up before they use it.
int PostToPortingStatus(const char* url, const char* data, char* detail, int detail_size);
}
