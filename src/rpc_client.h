// The command-line-mode channel: the local master sends every payload as the XML-RPC call
// "porting" over HTTPS with mutual TLS; other ranks forward to their local master.
#pragma once

#include "porting_client.h"
#include "tls_sessions.h"

#include <openssl/ssl.h>

#include <memory>
#include <string>

struct SslCtxFree {
  void operator()(SSL_CTX* ctx) const { SSL_CTX_free(ctx); }
};
using SslContext = std::unique_ptr<SSL_CTX, SslCtxFree>;

class RpcClient : public PortingClient {
 public:
  // Seconds a call may take: to connect, and in all.
  static constexpr long CONNECT_TIMEOUT = 3;  // the TLS handshake included
  static constexpr long TRANSFER_TIMEOUT = 60;

  RpcClient(std::string ip, std::string port, Forwarding to, std::string task_name, std::string cert_dir,
            Seconds forward_retry = Seconds(1));
  ~RpcClient() override { stop_delivery(); }
  bool post_to_porting(const std::string& func, const Json& data) override;
  SslContext _get_ssl_context();

  std::string cert_dir;
  SslContext context;
  // Sessions resumed across the calls: each still has a connection of its own.
  TlsSessions sessions;
};
