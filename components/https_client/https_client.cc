// The HTTPS posting library of the web mode: SetInfo loads the client identity once;
// PostToPorting POSTs one JSON text over mutual TLS with libcurl, one handle and connection
// per call, so calls from several threads may overlap; the calls resume one TLS session.
#include "HTTPSClient.h"
#include "key_password.h"
#include "post_status.h"
#include "tls_identity.h"
#include "tls_sessions.h"

#include <curl/curl.h>
#include <openssl/err.h>
#include <openssl/pem.h>
#include <openssl/ssl.h>

#include <algorithm>
#include <cstdio>
#include <cstring>
#include <iostream>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

namespace {
constexpr long CONNECT_TIMEOUT = 3;    // seconds, the TLS handshake included
constexpr long TRANSFER_TIMEOUT = 60;  // seconds
constexpr int PASSWORD_BUFFER = 64;

// What SetInfo set: posts take a copy under the lock, so a later SetInfo never frees what a
// post in flight uses.
struct Settings {
  std::string base_url;                // https://ip:port
  std::shared_ptr<SSL_CTX> identity;   // certificate, chain, key and trust store; only read
  std::shared_ptr<TlsSessions> sessions;  // of this server, resumed by every post
};
Settings g_settings;
std::mutex g_settings_mutex;

Settings current_settings() {
  std::lock_guard lock(g_settings_mutex);
  return g_settings;
}

void report(const std::string& why) { std::cerr << "HTTPSClient: " << why << std::endl; }

std::string tls_errors() {
  char buf[256] = "";
  unsigned long e = ERR_get_error();
  if (e) ERR_error_string_n(e, buf, sizeof buf);
  ERR_clear_error();
  return buf;
}

// The password from the key-password library beside the certificate folder; wiped by the caller.
bool key_password_of(const std::string& work_dir, std::vector<char>& password) {
  const std::string workspace = work_dir + "client_passwd/";
  try {
    password = key_password::read(workspace, work_dir + "../libmarlix_crypto.so", PASSWORD_BUFFER);
  } catch (const std::runtime_error& e) {
    report(e.what());
    return false;
  }
  if (password.empty()) report("the key password could not be recovered from " + workspace);
  return !password.empty();
}

// The first bytes of an answer, for a refusal's detail; the rest is only counted, up to the cap.
struct Answer {
  std::string head;
  std::size_t size = 0;
  bool cut = false;
};

std::size_t keep_answer(char* data, std::size_t size, std::size_t n, void* into) {
  auto* answer = static_cast<Answer*>(into);
  answer->size += size * n;
  if (answer->size > MAX_ANSWER) {
    answer->cut = true;
    return 0;  // ends the transfer
  }
  if (answer->head.size() < 200) answer->head.append(data, std::min(size * n, 200 - answer->head.size()));
  return size * n;
}
}  // namespace

extern "C" bool SetInfo(const char* ip, int port, const char* workDir) {
  if (!ip || !workDir || port <= 0 || port > 65535) {
    report("SetInfo needs an address, a port from 1 to 65535 and a certificate folder");
    return false;
  }
  static std::once_flag curl_ready;
  std::call_once(curl_ready, [] { curl_global_init(CURL_GLOBAL_DEFAULT); });
  std::string dir = workDir;
  if (dir.empty() || dir.back() != '/') dir += '/';
  const std::string ca = dir + "debugger_ca.pem", cert = dir + "debugger_client.pem", key = dir + "client.key";

  std::shared_ptr<TlsSessions> sessions;
  try {
    sessions = std::make_shared<TlsSessions>();
  } catch (const std::exception& e) {
    report(e.what());
    return false;
  }
  SSL_CTX* ctx = SSL_CTX_new(TLS_client_method());
  if (!ctx) return false;
  std::vector<char> password;
  bool ok = key_password_of(dir, password);
  SSL_CTX_set_default_passwd_cb(ctx, key_password::callback);
  SSL_CTX_set_default_passwd_cb_userdata(ctx, &password);
  std::string failure;
  if (!ok)
    failure = "no key password";
  else if (SSL_CTX_set_default_verify_paths(ctx) != 1 || SSL_CTX_load_verify_locations(ctx, ca.c_str(), nullptr) != 1)
    failure = "cannot read the certificate authority " + ca + ": " + tls_errors();
  else if (SSL_CTX_use_certificate_chain_file(ctx, cert.c_str()) != 1)
    failure = "cannot load the client certificate " + cert + ": " + tls_errors();
  else if (SSL_CTX_use_PrivateKey_file(ctx, key.c_str(), SSL_FILETYPE_PEM) != 1 || SSL_CTX_check_private_key(ctx) != 1)
    failure = "cannot load the client key " + key + ": " + tls_errors();
  SSL_CTX_set_default_passwd_cb(ctx, nullptr);
  SSL_CTX_set_default_passwd_cb_userdata(ctx, nullptr);
  OPENSSL_cleanse(password.data(), password.size());
  if (!failure.empty()) {
    report(failure);
    SSL_CTX_free(ctx);
    return false;
  }
  std::lock_guard lock(g_settings_mutex);
  g_settings.identity = std::shared_ptr<SSL_CTX>(ctx, SSL_CTX_free);
  g_settings.sessions = std::move(sessions);
  g_settings.base_url = "https://" + std::string(ip) + ":" + std::to_string(port);
  return true;
}

extern "C" int PostToPortingStatus(const char* url, const char* data, char* detail, int detail_size) {
  auto say = [&](const std::string& why) {
    if (detail && detail_size > 0) std::snprintf(detail, static_cast<std::size_t>(detail_size), "%s", why.c_str());
  };
  const Settings settings = current_settings();
  SSL_CTX* identity = settings.identity.get();
  if (!identity || !url || !data) {
    say("SetInfo has not succeeded");
    return POST_NOT_TAKEN;
  }
  std::unique_ptr<CURL, void (*)(CURL*)> curl(curl_easy_init(), curl_easy_cleanup);
  if (!curl) {
    say("curl_easy_init failed");
    return POST_NOT_TAKEN;
  }
  std::string target = settings.base_url + url;
  Answer answer;
  char error[CURL_ERROR_SIZE] = "";
  std::unique_ptr<curl_slist, void (*)(curl_slist*)> headers(
      curl_slist_append(nullptr, "Content-Type: application/json"), curl_slist_free_all);
  CURL* c = curl.get();
  curl_easy_setopt(c, CURLOPT_URL, target.c_str());
  curl_easy_setopt(c, CURLOPT_POSTFIELDS, data);
  curl_easy_setopt(c, CURLOPT_HTTPHEADER, headers.get());
  curl_easy_setopt(c, CURLOPT_NOSIGNAL, 1L);
  curl_easy_setopt(c, CURLOPT_SSL_VERIFYPEER, 1L);
  curl_easy_setopt(c, CURLOPT_SSL_VERIFYHOST, 2L);
  curl_easy_setopt(c, CURLOPT_SSLVERSION, static_cast<long>(CURL_SSLVERSION_TLSv1_2));
  curl_easy_setopt(c, CURLOPT_SSL_CTX_FUNCTION, curl_install_client_identity);
  curl_easy_setopt(c, CURLOPT_SSL_CTX_DATA, identity);
  // The handshake trusts the identity's store alone (install_client_identity): libcurl's own
  // bundle would be parsed for every connection and dropped unused, most of a post's CPU.
  curl_easy_setopt(c, CURLOPT_CAINFO, nullptr);
  curl_easy_setopt(c, CURLOPT_CAPATH, nullptr);
  settings.sessions->attach(c);
  curl_easy_setopt(c, CURLOPT_CONNECTTIMEOUT, CONNECT_TIMEOUT);
  curl_easy_setopt(c, CURLOPT_TIMEOUT, TRANSFER_TIMEOUT);
  curl_easy_setopt(c, CURLOPT_WRITEFUNCTION, keep_answer);
  curl_easy_setopt(c, CURLOPT_WRITEDATA, &answer);
  curl_easy_setopt(c, CURLOPT_ERRORBUFFER, error);
  CURLcode rc = curl_easy_perform(c);
  PostStatus status = post_status(c, rc, std::strlen(data));
  long http = 0;
  curl_easy_getinfo(c, CURLINFO_RESPONSE_CODE, &http);
  if (answer.cut)
    say("the answer is larger than " + std::to_string(MAX_ANSWER) + " bytes; it was not read");
  else if (rc != CURLE_OK)
    say("POST " + target + " failed: " + post_failure_text(rc, error));
  else if (status != POST_TAKEN)
    say("HTTP " + std::to_string(http) + ": " + answer.head);
  return answer.cut ? POST_UNCERTAIN : status;
}

extern "C" bool PostToPorting(const char* url, const char* data) {
  char detail[512] = "";
  int status = PostToPortingStatus(url, data, detail, sizeof detail);
  if (status != POST_TAKEN && detail[0]) report(detail);
  return status == POST_TAKEN;
}
