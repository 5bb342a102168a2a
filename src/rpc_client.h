// The command-line-mode channel: the local master sends every payload as the XML-RPC call
// "porting" over HTTPS with mutual TLS; other ranks forward to their local master.
#pragma once

#include "porting_client.h"

#include <openssl/ssl.h>

#include <memory>
#include <optional>
#include <string>

struct SslCtxFree {
  void operator()(SSL_CTX* ctx) const { SSL_CTX_free(ctx); }
};
using SslContext = std::unique_ptr<SSL_CTX, SslCtxFree>;

// An HTTPS connection (one libcurl handle) that closes itself when destroyed.
class DevHTTPSConnection {
 public:
  DevHTTPSConnection(std::string host, SSL_CTX* context);
  ~DevHTTPSConnection();
  DevHTTPSConnection(const DevHTTPSConnection&) = delete;
  // POSTs `body` to `path`; the answer's body. Throws on a transfer failure or an HTTP error.
  std::string post(const std::string& path, const std::string& body, const std::string& content_type);

 private:
  std::string host_;
  SSL_CTX* context_;  // owned by the RpcClient, only read here
  void* curl_;
};

// An XML-RPC transport over HTTPS holding the TLS context and at most one connection.
class DevTransport {
 public:
  explicit DevTransport(SSL_CTX* context) : context_(context) {}
  DevHTTPSConnection& make_connection(const std::string& host);

 private:
  SSL_CTX* context_;
  std::optional<std::string> host_;
  std::unique_ptr<DevHTTPSConnection> connection_;
};

class RpcClient : public PortingClient {
 public:
  // Seconds a call may take: to connect, and in all.
  static constexpr long CONNECT_TIMEOUT = 10;
  static constexpr long TRANSFER_TIMEOUT = 60;

  RpcClient(std::string ip, std::string port, std::string server_path, std::string task_name, std::string cert_dir,
            Seconds forward_retry = Seconds(1));
  bool post_to_porting(const std::string& func, const Json& data) override;
  SslContext _get_ssl_context();

  std::string cert_dir;
  SslContext context;
};
