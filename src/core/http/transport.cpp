/*
 * Sets up TLS for server connections and gives plain and encrypted ones the same interface.
 * MakeTlsContext checks the configured files and ciphers and builds the context that a Transport
 * is then constructed with. On a TLS connection Handshake has to succeed before HTTP is read or
 * written; it looks at the client's first bytes itself, so that plain HTTP gets a readable answer,
 * and counts each outcome.
 */
#include "core/http/transport.h"

#include <openssl/err.h>
#include <openssl/ssl.h>
#include <openssl/x509.h>

#include <array>
#include <boost/asio/as_tuple.hpp>
#include <boost/asio/buffer.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/asio/write.hpp>

#include "core/metrics/registry.h"

namespace tav::http {

namespace asio = boost::asio;
namespace beast = boost::beast;
namespace ssl = boost::asio::ssl;

namespace {

// Makes an awaited operation return its error code as a value instead of throwing it.
constexpr auto kAwait = asio::as_tuple(asio::use_awaitable);

// The first byte of a TLS record that opens a handshake.
constexpr unsigned char kHandshakeRecord = 0x16;

// Carries no Content-Length: the end of the connection marks the end of the text.
constexpr std::string_view kPlainToTls =
    "HTTP/1.0 400 Bad Request\r\nContent-Type: text/plain; charset=utf-8\r\nConnection: close\r\n\r\n"
    "Client sent an HTTP request to an HTTPS server.\n";

metrics::CounterFamily& Handshakes() {
  // The family is looked up on the first call and the reference reused after that.
  static auto& f = metrics::Registry::Default().Counter(
      "tav_http_tls_handshakes_total",
      "TLS handshakes on the terminal listener by outcome: ok, plain_http (a client speaking plain HTTP "
      "to the TLS port, answered 400), failed (protocol version, ciphers, certificate, time-out).",
      {"outcome"});
  return f;
}

}  // namespace

void DeclareHandshakeMetrics() {
  // These must stay the outcomes that Handshake counts; one left out here would show up only after
  // it first happened.
  for (std::string_view outcome : {"ok", "plain_http", "failed"}) Handshakes().With({outcome});
}

namespace {

std::string OpenSslText() {
  // Takes the oldest queued error and drops the rest, so that a later failure does not report them
  // as its own cause.
  unsigned long e = ERR_get_error();
  ERR_clear_error();
  if (e == 0) return "unknown error";
  char buf[256];
  ERR_error_string_n(e, buf, sizeof buf);
  return buf;
}

}  // namespace

errors::Result<std::shared_ptr<ssl::context>> MakeTlsContext(const std::string& cert_file,
                                                             const std::string& key_file,
                                                             const std::string& ciphers) {
  if (cert_file.empty() || key_file.empty()) {
    // With both names empty the error names CertFile.
    return errors::Fail(errors::Errorf("{}: TLS needs both CertFile and KeyFile", cert_file.empty() ? "CertFile" : "KeyFile"));
  }
  auto ctx = std::make_shared<ssl::context>(ssl::context::tls_server);
  SSL_CTX* native = ctx->native_handle();
  // The error queue belongs to the thread and may hold leftovers of other work, which OpenSslText
  // would report first.
  ERR_clear_error();
  if (SSL_CTX_set_min_proto_version(native, TLS1_2_VERSION) != 1) {
    return errors::Fail(errors::Errorf("CertFile: cannot require TLS 1.2: {}", OpenSslText()));
  }
  SSL_CTX_set_options(native, SSL_OP_NO_COMPRESSION | SSL_OP_NO_RENEGOTIATION | SSL_OP_CIPHER_SERVER_PREFERENCE);
  // Governs TLS 1.2 only; OpenSSL sets the TLS 1.3 suites separately. The call fails when nothing
  // in the list can be used.
  if (SSL_CTX_set_cipher_list(native, ciphers.c_str()) != 1) {
    return errors::Fail(errors::Errorf("TlsCiphers: {:?} names no cipher suite this build offers: {}",
                                       ciphers, OpenSslText()));
  }
  // The certificate has to be loaded before the key, as loading the key compares it with the
  // certificate already present.
  if (SSL_CTX_use_certificate_chain_file(native, cert_file.c_str()) != 1) {
    return errors::Fail(errors::Errorf("CertFile: {}: {}", cert_file, OpenSslText()));
  }
  if (SSL_CTX_use_PrivateKey_file(native, key_file.c_str(), SSL_FILETYPE_PEM) != 1) {
    // Loading the key already compares it with the certificate: a readable key of another
    // certificate fails here, and is named as such rather than as an unreadable file.
    if (ERR_GET_REASON(ERR_peek_last_error()) == X509_R_KEY_VALUES_MISMATCH) {
      // The reason was only peeked at, so the error is still queued for OpenSslText.
      return errors::Fail(errors::Errorf("KeyFile: {} does not belong to the certificate of {}: {}", key_file,
                                         cert_file, OpenSslText()));
    }
    return errors::Fail(errors::Errorf("KeyFile: {}: {}", key_file, OpenSslText()));
  }
  if (SSL_CTX_check_private_key(native) != 1) {
    return errors::Fail(errors::Errorf("KeyFile: {} does not belong to the certificate of {}: {}", key_file,
                                       cert_file, OpenSslText()));
  }
  return ctx;
}

// Exactly one of tls_ and tcp_ is set, for the whole life of the object; Tcp() and the read and
// write calls rely on it.
Transport::Transport(asio::ip::tcp::socket socket, ssl::context* tls) {
  if (tls) {
    tls_.emplace(beast::tcp_stream(std::move(socket)), *tls);
  } else {
    tcp_.emplace(std::move(socket));
  }
}

asio::awaitable<bool> Transport::Handshake(std::chrono::steady_clock::duration timeout) {
  if (!tls_) co_return true;
  beast::tcp_stream& tcp = Tcp();
  // One deadline for the first read, the 400 answer and the handshake together, so slow steps do
  // not each get the full time.
  tcp.expires_after(timeout);
  // The first bytes tell a TLS client from one that speaks plain HTTP; they go to the handshake.
  std::array<char, 1024> first;
  auto [read_ec, n] = co_await tcp.async_read_some(asio::buffer(first), kAwait);
  if (read_ec || n == 0) {
    Handshakes().Inc({"failed"});
    co_return false;
  }
  // A request starting with "GET" begins with 0x47, not 0x16, and is taken for plain HTTP.
  if (static_cast<unsigned char>(first[0]) != kHandshakeRecord) {
    Handshakes().Inc({"plain_http"});
    // The write's result is ignored: the outcome is counted already and the connection is refused
    // either way.
    co_await asio::async_write(tcp, asio::buffer(kPlainToTls), kAwait);
    co_return false;
  }
  // The bytes in first have left the socket, so the handshake must be given them or it would miss
  // the start of the client's message.
  auto [ec, used] = co_await tls_->async_handshake(ssl::stream_base::server, asio::buffer(first.data(), n), kAwait);
  // Otherwise the handshake's deadline would also strike the requests that follow.
  tcp.expires_never();
  Handshakes().Inc({ec ? "failed" : "ok"});
  co_return !ec;
}

}  // namespace tav::http
