// The HTTPS posting library of the web mode: SetInfo loads the client identity once;
// PostToPorting POSTs one JSON text over mutual TLS with libcurl, one handle per call,
// so calls from several threads may overlap.
#include "HTTPSClient.h"

#include <curl/curl.h>
#include <dlfcn.h>
#include <openssl/err.h>
#include <openssl/pem.h>
#include <openssl/ssl.h>

#include <cstdio>
#include <cstring>
#include <iostream>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

namespace {
constexpr long CONNECT_TIMEOUT = 10;   // seconds
constexpr long TRANSFER_TIMEOUT = 60;  // seconds
constexpr int PASSWORD_BUFFER = 64;

struct Settings {
  std::string base_url;  // https://ip:port
  SSL_CTX* identity = nullptr;  // certificate, chain, key and trust store; only read once set
};
Settings g_settings;
std::mutex g_setup_mutex;

void report(const std::string& why) { std::cerr << "HTTPSClient: " << why << std::endl; }

std::string tls_errors() {
  char buf[256] = "";
  unsigned long e = ERR_get_error();
  if (e) ERR_error_string_n(e, buf, sizeof buf);
  ERR_clear_error();
  return buf;
}

// The password from the key-password library beside the certificate folder; wiped by the caller.
bool key_password(const std::string& work_dir, std::vector<char>& password) {
  std::string so = work_dir + "../libmarlix_crypto.so";
  void* lib = dlopen(so.c_str(), RTLD_NOW | RTLD_LOCAL);
  if (!lib) {
    report(std::string("cannot load the key-password library: ") + dlerror());
    return false;
  }
  auto get_char = reinterpret_cast<int (*)(const char*, char*, int)>(dlsym(lib, "GetChar"));
  std::string workspace = work_dir + "client_passwd/";
  password.assign(PASSWORD_BUFFER, 0);
  int rc = get_char ? get_char(workspace.c_str(), password.data(), PASSWORD_BUFFER) : -1;
  dlclose(lib);
  if (rc != 0) report("the key password could not be recovered from " + workspace);
  return rc == 0;
}

int password_callback(char* buf, int size, int, void* userdata) {
  auto* password = static_cast<std::vector<char>*>(userdata);
  int n = static_cast<int>(strnlen(password->data(), password->size()));
  if (n > size) return 0;
  std::memcpy(buf, password->data(), static_cast<std::size_t>(n));
  return n;
}

CURLcode install_identity(CURL*, void* curl_ctx, void* ours_ptr) {
  auto* ctx = static_cast<SSL_CTX*>(curl_ctx);
  auto* ours = static_cast<SSL_CTX*>(ours_ptr);
  STACK_OF(X509)* chain = nullptr;
  SSL_CTX_get0_chain_certs(ours, &chain);
  if (SSL_CTX_use_certificate(ctx, SSL_CTX_get0_certificate(ours)) != 1 ||
      SSL_CTX_use_PrivateKey(ctx, SSL_CTX_get0_privatekey(ours)) != 1)
    return CURLE_SSL_CERTPROBLEM;
  for (int i = 0; chain && i < sk_X509_num(chain); ++i) SSL_CTX_add1_chain_cert(ctx, sk_X509_value(chain, i));
  SSL_CTX_set1_cert_store(ctx, SSL_CTX_get_cert_store(ours));
  return CURLE_OK;
}

std::size_t discard(char*, std::size_t size, std::size_t n, void*) { return size * n; }
}  // namespace

extern "C" bool SetInfo(const char* ip, int port, const char* workDir) {
  std::lock_guard lock(g_setup_mutex);
  if (!ip || !workDir || port <= 0 || port > 65535) {
    report("SetInfo needs an address, a port from 1 to 65535 and a certificate folder");
    return false;
  }
  curl_global_init(CURL_GLOBAL_DEFAULT);
  std::string dir = workDir;
  if (dir.empty() || dir.back() != '/') dir += '/';
  const std::string ca = dir + "debugger_ca.pem", cert = dir + "debugger_client.pem", key = dir + "client.key";

  SSL_CTX* ctx = SSL_CTX_new(TLS_client_method());
  if (!ctx) return false;
  std::vector<char> password;
  bool ok = key_password(dir, password);
  SSL_CTX_set_default_passwd_cb(ctx, password_callback);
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
  if (g_settings.identity) SSL_CTX_free(g_settings.identity);
  g_settings.identity = ctx;
  g_settings.base_url = "https://" + std::string(ip) + ":" + std::to_string(port);
  return true;
}

extern "C" bool PostToPorting(const char* url, const char* data) {
  SSL_CTX* identity = g_settings.identity;
  if (!identity || !url || !data) return false;
  CURL* curl = curl_easy_init();
  if (!curl) return false;
  std::string target = g_settings.base_url + url;
  char error[CURL_ERROR_SIZE] = "";
  curl_slist* headers = curl_slist_append(nullptr, "Content-Type: application/json");
  curl_easy_setopt(curl, CURLOPT_URL, target.c_str());
  curl_easy_setopt(curl, CURLOPT_POSTFIELDS, data);
  curl_easy_setopt(curl, CURLOPT_HTTPHEADER, headers);
  curl_easy_setopt(curl, CURLOPT_NOSIGNAL, 1L);
  curl_easy_setopt(curl, CURLOPT_SSL_VERIFYPEER, 1L);
  curl_easy_setopt(curl, CURLOPT_SSL_VERIFYHOST, 2L);
  curl_easy_setopt(curl, CURLOPT_SSL_CTX_FUNCTION, install_identity);
  curl_easy_setopt(curl, CURLOPT_SSL_CTX_DATA, identity);
  curl_easy_setopt(curl, CURLOPT_CONNECTTIMEOUT, CONNECT_TIMEOUT);
  curl_easy_setopt(curl, CURLOPT_TIMEOUT, TRANSFER_TIMEOUT);
  curl_easy_setopt(curl, CURLOPT_WRITEFUNCTION, discard);
  curl_easy_setopt(curl, CURLOPT_ERRORBUFFER, error);
  CURLcode rc = curl_easy_perform(curl);
  long status = 0;
  curl_easy_getinfo(curl, CURLINFO_RESPONSE_CODE, &status);
  curl_slist_free_all(headers);
  curl_easy_cleanup(curl);
  if (rc != CURLE_OK) {
    report("POST " + target + " failed: " + (error[0] ? error : curl_easy_strerror(rc)));
    return false;
  }
  return status >= 200 && status < 300;
}
