/*
 * Sends each payload as an XML-RPC call over HTTPS with mutual TLS. RpcChannel builds one SSL_CTX
 * at construction from the client certificate, the key (its password decrypted, then wiped) and
 * the CA file in cert_dir. Each post builds the XML call, makes a fresh DevTransport whose
 * DevHTTPSConnection wraps one libcurl handle, and POSTs it to /RPC2. Those handles share the
 * channel's TlsSessions, so later handshakes can resume sessions. The HTTP result and then the
 * XML-RPC outcome map onto PostOutcome: taken, not taken, refused or uncertain.
 */
#include "rpc_client.h"

#include "constant.h"
#include "fatal_error.h"
#include "key_password.h"
#include "post_status.h"
#include "tls_identity.h"

#include <curl/curl.h>
#include <openssl/err.h>
#include <xmlrpc-c/base.hpp>
#include <xmlrpc-c/girerr.hpp>
#include <xmlrpc-c/xml.hpp>

#include <cstring>
#include <filesystem>
#include <optional>
#include <stdexcept>

namespace fs = std::filesystem;

namespace {
std::string openssl_errors() {
  std::string out;
  // ERR_get_error returns 0 once OpenSSL's error queue is empty, so the loop drains every queued
  // error, oldest first, joined by "; ".
  while (unsigned long e = ERR_get_error()) {
    char buf[256];
    ERR_error_string_n(e, buf, sizeof buf);
    out += out.empty() ? "" : "; ";
    out += buf;
  }
  return out.empty() ? "unknown TLS error" : out;
}

// The runtime_error is turned into FatalError by the RpcChannel constructor's catch.
[[noreturn]] void tls_failure(const std::string& what) {
  throw std::runtime_error(what + ": " + openssl_errors());
}

// The answer, up to MAX_ANSWER bytes: a flood from the server ends the transfer instead.
std::size_t collect(char* data, std::size_t size, std::size_t n, void* out) {
  auto* answer = static_cast<std::string*>(out);
  // Checked before appending, so the answer never exceeds MAX_ANSWER; returning 0 instead of size
  // * n makes libcurl abort with CURLE_WRITE_ERROR, which post reports as uncertain.
  if (answer->size() + size * n > MAX_ANSWER) return 0;
  answer->append(data, size * n);
  return size * n;
}

// Zero numbers, empty strings, arrays, structs and byte strings, and nil are false; every other
// type, such as a date, is true.
bool truthy(const xmlrpc_c::value& v) {
  switch (v.type()) {
    case xmlrpc_c::value::TYPE_BOOLEAN: return static_cast<bool>(xmlrpc_c::value_boolean(v));
    case xmlrpc_c::value::TYPE_INT: return static_cast<int>(xmlrpc_c::value_int(v)) != 0;
    case xmlrpc_c::value::TYPE_I8: return static_cast<long long>(xmlrpc_c::value_i8(v)) != 0;
    case xmlrpc_c::value::TYPE_DOUBLE: return static_cast<double>(xmlrpc_c::value_double(v)) != 0;
    case xmlrpc_c::value::TYPE_STRING: return !static_cast<std::string>(xmlrpc_c::value_string(v)).empty();
    case xmlrpc_c::value::TYPE_ARRAY: return xmlrpc_c::value_array(v).size() != 0;
    case xmlrpc_c::value::TYPE_STRUCT:
      return !static_cast<std::map<std::string, xmlrpc_c::value>>(xmlrpc_c::value_struct(v)).empty();
    case xmlrpc_c::value::TYPE_BYTESTRING: return !xmlrpc_c::value_bytestring(v).vectorUcharValue().empty();
    case xmlrpc_c::value::TYPE_NIL: return false;
    default: return true;
  }
}
}  // namespace

// What a server said to one POST: the answer's body when it took it, else what became of it.
struct HttpsAnswer {
  PostOutcome outcome;
  // Empty unless the outcome is taken.
  std::string body;
};

// An HTTPS connection (one libcurl handle) that closes itself when destroyed.
class DevHTTPSConnection {
 public:
  DevHTTPSConnection(std::string host, SSL_CTX* context, TlsSessions* sessions);
  ~DevHTTPSConnection();
  // Not copyable: two copies would both free the same handle.
  DevHTTPSConnection(const DevHTTPSConnection&) = delete;
  // POSTs `body` to `path`. Not taken: a transfer failure or an HTTP error.
  HttpsAnswer post(const std::string& path, const std::string& body, const std::string& content_type);

 private:
  std::string host_;
  SSL_CTX* context_;  // owned by the RpcChannel, only read here
  TlsSessions* sessions_;  // the RpcChannel's
  // The CURL handle, created in the constructor and freed in the destructor, cast back to CURL* at
  // each use.
  void* curl_;
};

// An XML-RPC transport over HTTPS holding the TLS context and at most one connection.
class DevTransport {
 public:
  DevTransport(SSL_CTX* context, TlsSessions* sessions) : context_(context), sessions_(sessions) {}
  DevHTTPSConnection& make_connection(const std::string& host);

 private:
  SSL_CTX* context_;
  TlsSessions* sessions_;
  std::optional<std::string> host_;
  std::unique_ptr<DevHTTPSConnection> connection_;
};

DevHTTPSConnection::DevHTTPSConnection(std::string host, SSL_CTX* context, TlsSessions* sessions)
    : host_(std::move(host)), context_(context), sessions_(sessions), curl_(curl_easy_init()) {
  // curl_easy_init returns null on failure; throwing keeps every object's handle valid.
  if (!curl_) throw std::runtime_error("curl_easy_init failed");
}

DevHTTPSConnection::~DevHTTPSConnection() { curl_easy_cleanup(static_cast<CURL*>(curl_)); }

HttpsAnswer DevHTTPSConnection::post(const std::string& path, const std::string& body,
                                     const std::string& content_type) {
  CURL* curl = static_cast<CURL*>(curl_);
  std::string url = "https://" + host_ + path;
  std::string answer;
  char error[CURL_ERROR_SIZE] = "";
  // The header list must outlive the transfer; it is freed right after curl_easy_perform.
  curl_slist* headers = curl_slist_append(nullptr, ("Content-Type: " + content_type).c_str());
  curl_easy_setopt(curl, CURLOPT_URL, url.c_str());
  curl_easy_setopt(curl, CURLOPT_POST, 1L);
  // libcurl doesn't copy POSTFIELDS, so body must stay alive through the transfer; the explicit
  // size keeps it from calling strlen on the data.
  curl_easy_setopt(curl, CURLOPT_POSTFIELDS, body.data());
  curl_easy_setopt(curl, CURLOPT_POSTFIELDSIZE_LARGE, static_cast<curl_off_t>(body.size()));
  curl_easy_setopt(curl, CURLOPT_HTTPHEADER, headers);
  // Without NOSIGNAL libcurl may use signals for its timeouts, which a program with several
  // threads can't allow.
  curl_easy_setopt(curl, CURLOPT_NOSIGNAL, 1L);
  curl_easy_setopt(curl, CURLOPT_SSL_VERIFYPEER, 1L);
  // Level 2 requires the certificate's name to match the host.
  curl_easy_setopt(curl, CURLOPT_SSL_VERIFYHOST, 2L);
  curl_easy_setopt(curl, CURLOPT_SSLVERSION, static_cast<long>(CURL_SSLVERSION_TLSv1_2));
  // libcurl's handshake context takes the identity built once at start-up.
  curl_easy_setopt(curl, CURLOPT_SSL_CTX_FUNCTION, curl_install_client_identity);
  // context_ reaches curl_install_client_identity as its data argument.
  curl_easy_setopt(curl, CURLOPT_SSL_CTX_DATA, context_);
  // The handshake trusts the context's store alone (install_client_identity): libcurl's own
  // bundle would be parsed for every connection and dropped unused, most of a call's CPU.
  curl_easy_setopt(curl, CURLOPT_CAINFO, nullptr);
  curl_easy_setopt(curl, CURLOPT_CAPATH, nullptr);
  // Joins the handle to the channel's TLS session store, so a later call's handshake can resume a
  // session.
  sessions_->attach(curl);
  curl_easy_setopt(curl, CURLOPT_CONNECTTIMEOUT, RpcChannel::CONNECT_TIMEOUT);
  curl_easy_setopt(curl, CURLOPT_TIMEOUT, RpcChannel::TRANSFER_TIMEOUT);
  curl_easy_setopt(curl, CURLOPT_WRITEFUNCTION, collect);
  curl_easy_setopt(curl, CURLOPT_WRITEDATA, &answer);
  // The buffer is a local; it is unset after the transfer so the handle keeps no pointer to it.
  curl_easy_setopt(curl, CURLOPT_ERRORBUFFER, error);
  CURLcode rc = curl_easy_perform(curl);
  curl_slist_free_all(headers);
  curl_easy_setopt(curl, CURLOPT_ERRORBUFFER, nullptr);
  // post_status judges from the curl result and the body's size whether the server took the
  // payload; its verdict picks among the results below.
  PostStatus status = post_status(curl, rc, body.size());
  long http = 0;
  // The response code stays 0 when no HTTP answer arrived.
  curl_easy_getinfo(curl, CURLINFO_RESPONSE_CODE, &http);
  // The answer was cut off while being read, so the server may well have taken the payload:
  // uncertain.
  if (rc == CURLE_WRITE_ERROR)
    return {{PostResult::uncertain,
             "POST " + url + ": the answer is larger than " + std::to_string(MAX_ANSWER) + " bytes; it was not read"},
            ""};
  // A transfer failure counts as not taken only when post_status is sure of it, and as uncertain
  // otherwise.
  if (rc != CURLE_OK)
    return {{status == POST_NOT_TAKEN ? PostResult::not_taken : PostResult::uncertain,
             "POST " + url + " failed: " + post_failure_text(rc, error)},
            ""};
  // The transfer completed but the HTTP status shows no acceptance: not taken or refused, with at
  // most 200 characters of the answer.
  if (status != POST_TAKEN)
    return {{status == POST_NOT_TAKEN ? PostResult::not_taken : PostResult::refused,
             "POST " + url + " answered HTTP " + std::to_string(http) + ": " + answer.substr(0, 200)},
            ""};
  // An empty outcome means taken, as the WebChannel's return {} does too.
  return {{}, std::move(answer)};
}

DevHTTPSConnection& DevTransport::make_connection(const std::string& host) {
  // A new connection only when there is none or the host changed; since RpcChannel::post makes a
  // new transport for each call, each call gets its own handle.
  if (!connection_ || host_ != host) {
    connection_ = std::make_unique<DevHTTPSConnection>(host, context_, sessions_);
    host_ = host;
  }
  return *connection_;
}

RpcClient::RpcClient(std::string ip, std::string port, Forwarding to, std::string task_name, std::string cert_dir,
                     Seconds forward_retry)
    : PortingClient(std::move(ip), std::move(port), std::move(to), std::move(task_name)) {
  // The command-line mode names its server functions as destinations, where the web mode names
  // paths.
  rank_info_interface = AgentConstants::RANK_INFO_FUNC;
  group_info_interface = AgentConstants::GROUP_INFO_FUNC;
  deadlock_info_interface = AgentConstants::DEADLOCK_INFO_FUNC;
  destination_kind = "func";
  if (forwards())
    setup_forwarding(forward_retry);
  else
    set_channel(std::make_unique<RpcChannel>(this->ip + ":" + this->port, std::move(cert_dir)));
}

// Without its identity this rank can report nothing: what fails here ends the agent.
RpcChannel::RpcChannel(std::string host_, std::string cert_dir_) try
    : host(std::move(host_)), cert_dir(std::move(cert_dir_)), context(_get_ssl_context()) {
} catch (const std::exception& e) {
  // Any std::exception from building the context, including tls_failure's runtime_error, becomes
  // FatalError.
  throw FatalError(e.what());
}

SslContext RpcChannel::_get_ssl_context() {
  fs::path dir = cert_dir;
  const std::string client_pem = (dir / AgentConstants::CLIENT_PEM).string();
  const std::string client_key = (dir / AgentConstants::CLIENT_KEY).string();
  const std::string ca_pem = (dir / AgentConstants::CA_PEM).string();
  // The crypto library that decrypts the key password lies in the directory above cert_dir.
  const std::string so_path = (dir.parent_path() / "libmarlix_crypto.so").string();
  std::vector<char> password = decrypt_key_password((dir / AgentConstants::KEY_PASSWD_PATH).string(), so_path);

  SslContext ctx(SSL_CTX_new(TLS_client_method()));
  if (!ctx) {
    // The decrypted password is wiped on every path out, failure included.
    wipe(password);
    tls_failure("Failed to create the TLS context");
  }
  SSL_CTX_set_min_proto_version(ctx.get(), TLS1_2_VERSION);
  SSL_CTX_set_default_verify_paths(ctx.get());
  SSL_CTX_set_default_passwd_cb(ctx.get(), key_password::callback);
  // The password callback reads the vector through this pointer; both are cleared before the
  // vector is wiped and goes away.
  SSL_CTX_set_default_passwd_cb_userdata(ctx.get(), &password);
  std::optional<std::string> failure;
  // The checks run in order and stop at the first failure; its message is thrown only after the
  // password is wiped.
  if (SSL_CTX_use_certificate_chain_file(ctx.get(), client_pem.c_str()) != 1)
    failure = "Failed to load the client certificate " + client_pem;
  else if (SSL_CTX_use_PrivateKey_file(ctx.get(), client_key.c_str(), SSL_FILETYPE_PEM) != 1)
    failure = "Failed to load the client key " + client_key + " with the key password";
  else if (SSL_CTX_check_private_key(ctx.get()) != 1)
    failure = "The client key " + client_key + " doesn't match the certificate";
  else if (SSL_CTX_load_verify_locations(ctx.get(), ca_pem.c_str(), nullptr) != 1)
    failure = "Failed to load the certificate authority " + ca_pem;
  SSL_CTX_set_default_passwd_cb(ctx.get(), nullptr);
  SSL_CTX_set_default_passwd_cb_userdata(ctx.get(), nullptr);
  wipe(password);
  if (failure) tls_failure(*failure);
  // Verifying the peer makes the handshake fail against a server whose certificate the CA store
  // can't vouch for.
  SSL_CTX_set_verify(ctx.get(), SSL_VERIFY_PEER, nullptr);
  return ctx;
}

PostOutcome RpcChannel::post(const std::string& func, const std::string& text) {
  xmlrpc_c::paramList params;
  // The call's first parameter is the destination function, the second the payload's JSON text.
  params.add(xmlrpc_c::value_string(func));
  params.add(xmlrpc_c::value_string(text));
  std::string call;
  xmlrpc_c::xml::generateCall("porting", params, &call);
  // A fresh transport per call, so each call opens its own connection; only the TLS sessions carry
  // over.
  DevTransport transport(context.get(), &sessions);
  HttpsAnswer answer = transport.make_connection(host).post("/RPC2", call, "text/xml");
  // A transfer or HTTP failure is passed on as it stands, without parsing a body.
  if (answer.outcome.result != PostResult::taken) return answer.outcome;
  xmlrpc_c::rpcOutcome outcome;
  try {
    xmlrpc_c::xml::parseResponse(answer.body, &outcome);
  } catch (const girerr::error& e) {
    // The server answered but the answer can't be read, so whether it took the call is unknown.
    return {PostResult::uncertain, std::string("Malformed XML-RPC answer: ") + e.what()};
  }
  // An XML-RPC fault means the call was not carried out: not taken, with the fault's code and
  // text.
  if (!outcome.succeeded())
    return {PostResult::not_taken, "XML-RPC fault " + std::to_string(outcome.getFault().getCode()) + ": " +
                                       outcome.getFault().getDescription()};
  // A true result is taken; a false one, such as 0 or an empty string, is refused.
  if (truthy(outcome.getResult())) return {};
  return {PostResult::refused, "the server did not take it"};
}
