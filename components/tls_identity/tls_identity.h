// Installs a client identity built once (certificate, chain, key and trust store in one
// OpenSSL context) into the context of a connection's handshake. Shared by the agent's
// command-line channel and the HTTPS posting library, which both post through libcurl (also as
// the libcurl callback both hand it).
#pragma once

#include <curl/curl.h>
#include <openssl/ssl.h>

// Copies `identity`'s certificate, chain, key and store into `handshake` and sets the TLS 1.2
// floor there, where the handshake happens (not only by the system's defaults); false when
// OpenSSL refuses one of them.
inline bool install_client_identity(SSL_CTX* handshake, SSL_CTX* identity) {
  if (SSL_CTX_set_min_proto_version(handshake, TLS1_2_VERSION) != 1) return false;
  STACK_OF(X509)* chain = nullptr;
  SSL_CTX_get0_chain_certs(identity, &chain);
  if (SSL_CTX_use_certificate(handshake, SSL_CTX_get0_certificate(identity)) != 1 ||
      SSL_CTX_use_PrivateKey(handshake, SSL_CTX_get0_privatekey(identity)) != 1)
    return false;
  for (int i = 0; chain && i < sk_X509_num(chain); ++i)
    if (SSL_CTX_add1_chain_cert(handshake, sk_X509_value(chain, i)) != 1) return false;
  SSL_CTX_set1_cert_store(handshake, SSL_CTX_get_cert_store(identity));
  SSL_CTX_set_verify(handshake, SSL_VERIFY_PEER, nullptr);
  return true;
}

// The same as libcurl's CURLOPT_SSL_CTX_FUNCTION, with the identity as CURLOPT_SSL_CTX_DATA.
inline CURLcode curl_install_client_identity(CURL*, void* handshake, void* identity) {
  return install_client_identity(static_cast<SSL_CTX*>(handshake), static_cast<SSL_CTX*>(identity))
             ? CURLE_OK
             : CURLE_SSL_CERTPROBLEM;
}
