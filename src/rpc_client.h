// The command-line-mode reporting client: on the local master its RpcChannel sends every
// payload as the XML-RPC call "porting" over HTTPS with mutual TLS; other ranks forward to their
// local master.
#pragma once

#include "channel.h"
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
  RpcClient(std::string ip, std::string port, Forwarding to, std::string task_name, std::string cert_dir,
            Seconds forward_retry = Seconds(1));
};

// The call "porting" with a destination (a function's name) and the payload's JSON text, to
// https://<host>/RPC2, the agent proving itself with the client certificate of `cert_dir`.
class RpcChannel : public Channel {
 public:
  // Seconds a call may take: to connect, and in all.
  static constexpr long CONNECT_TIMEOUT = 3;  // the TLS handshake included
  static constexpr long TRANSFER_TIMEOUT = 60;

  // Builds the TLS context; throws FatalError when the key password, the certificates or the
  // key fail.
  RpcChannel(std::string host, std::string cert_dir);
  PostOutcome post(const std::string& func, const std::string& text) override;
  SslContext _get_ssl_context();

  LibcurlSetUp libcurl_;  // first: before the sessions' share
  const std::string host;  // address:port
  const std::string cert_dir;
  SslContext context;
  // Sessions resumed across the calls: each still has a connection of its own.
  TlsSessions sessions;
};
