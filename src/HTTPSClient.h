// The HTTPS posting library of the web mode (libHTTPSClient.so, staged beside the agent).
// SetInfo once before any post; PostToPorting may be called from several threads at once.
#pragma once

extern "C" {
// Remembers the server and checks that posting can begin: the CA file, the client
// certificate and its key (password from the key-password library) of `workDir`.
bool SetInfo(const char* ip, int port, const char* workDir);
// One HTTPS POST of the JSON text `data` to `url` on the server; true for a 2xx answer.
bool PostToPorting(const char* url, const char* data);
}
