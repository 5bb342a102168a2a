// The TLS sessions of one process's posts, kept across their connections (a libcurl share of
// CURL_LOCK_DATA_SSL_SESSION), so that every post after the first resumes instead of making a
// full handshake. Shared by the agent's command-line channel and the HTTPS posting library.
#pragma once

#include <curl/curl.h>

#include <array>
#include <mutex>
#include <stdexcept>

class TlsSessions {
 public:
  TlsSessions() : share_(curl_share_init()) {
    if (!share_) throw std::runtime_error("curl_share_init failed");
    curl_share_setopt(share_, CURLSHOPT_LOCKFUNC, lock);
    curl_share_setopt(share_, CURLSHOPT_UNLOCKFUNC, unlock);
    curl_share_setopt(share_, CURLSHOPT_USERDATA, this);
    // Only the sessions: each post keeps a connection of its own.
    if (curl_share_setopt(share_, CURLSHOPT_SHARE, CURL_LOCK_DATA_SSL_SESSION) != CURLSHE_OK) {
      curl_share_cleanup(share_);
      throw std::runtime_error("libcurl cannot share TLS sessions");
    }
  }
  // Every handle that used it must be gone by now.
  ~TlsSessions() { curl_share_cleanup(share_); }
  TlsSessions(const TlsSessions&) = delete;
  TlsSessions& operator=(const TlsSessions&) = delete;

  // `curl` offers the session kept for its host and port, and keeps what its server gives.
  // libcurl offers a session only to a connection of the same host, port and TLS settings, and
  // checks the server certificate that a resumed session carries as on a full handshake.
  void attach(CURL* curl) { curl_easy_setopt(curl, CURLOPT_SHARE, share_); }

 private:
  static void lock(CURL*, curl_lock_data data, curl_lock_access, void* self) {
    static_cast<TlsSessions*>(self)->mutex(data).lock();
  }
  static void unlock(CURL*, curl_lock_data data, void* self) { static_cast<TlsSessions*>(self)->mutex(data).unlock(); }
  std::mutex& mutex(curl_lock_data data) {
    auto i = static_cast<std::size_t>(data);
    return mutexes_[i < mutexes_.size() ? i : 0];
  }

  CURLSH* share_;
  std::array<std::mutex, CURL_LOCK_DATA_LAST> mutexes_;
};
