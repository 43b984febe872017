#pragma once
// The byte stream of one server connection: plain TCP, or TLS over TCP when the server has a
// certificate. It offers what Beast's HTTP reads and writes take (get_executor, async_read_some,
// async_write_some) and the TCP side's time-outs, so the serving code is the same for both.
#include <boost/asio/awaitable.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/ssl/context.hpp>
#include <boost/beast/core/tcp_stream.hpp>
#include <boost/beast/ssl/ssl_stream.hpp>
#include <chrono>
#include <memory>
#include <optional>
#include <string>
#include <utility>

#include "core/errors/error.h"
#include "core/http/tls_ciphers.h"

namespace tav::http {

// A server-side TLS context: TLS 1.2 at least, the TLS 1.2 cipher suites of ciphers (an OpenSSL
// cipher list), the certificate chain of cert_file (PEM) and the key of key_file (PEM), which must
// belong to each other. The error names the key of the configuration (CertFile, KeyFile or
// TlsCiphers) at fault.
errors::Result<std::shared_ptr<boost::asio::ssl::context>> MakeTlsContext(
    const std::string& cert_file, const std::string& key_file,
    const std::string& ciphers = kDefaultTlsCiphers);

// Makes the TLS handshake counters of every outcome, at zero, so that they are in the first scrape.
void DeclareHandshakeMetrics();

class Transport {
 public:
  using executor_type = boost::beast::tcp_stream::executor_type;

  // tls null: plain TCP.
  Transport(boost::asio::ip::tcp::socket socket, boost::asio::ssl::context* tls);

  executor_type get_executor() noexcept { return Tcp().get_executor(); }
  boost::asio::ip::tcp::socket& socket() { return Tcp().socket(); }
  template <class Duration>
  void expires_after(Duration d) {
    Tcp().expires_after(d);
  }
  void expires_at(std::chrono::steady_clock::time_point t) { Tcp().expires_at(t); }
  void expires_never() { Tcp().expires_never(); }
  bool Secure() const { return tls_.has_value(); }

  // TLS: reads the client's first bytes and completes the handshake within timeout; a client that
  // speaks plain HTTP to it gets a plain 400 answer saying so, and false, as does any failed
  // handshake. Plain TCP: true at once.
  boost::asio::awaitable<bool> Handshake(std::chrono::steady_clock::duration timeout);

  template <class Buffers, class Token>
  auto async_read_some(const Buffers& buffers, Token&& token) {
    if (tls_) return tls_->async_read_some(buffers, std::forward<Token>(token));
    return tcp_->async_read_some(buffers, std::forward<Token>(token));
  }
  template <class Buffers, class Token>
  auto async_write_some(const Buffers& buffers, Token&& token) {
    if (tls_) return tls_->async_write_some(buffers, std::forward<Token>(token));
    return tcp_->async_write_some(buffers, std::forward<Token>(token));
  }

 private:
  boost::beast::tcp_stream& Tcp() { return tls_ ? tls_->next_layer() : *tcp_; }

  std::optional<boost::beast::tcp_stream> tcp_;
  std::optional<boost::beast::ssl_stream<boost::beast::tcp_stream>> tls_;
};

}  // namespace tav::http
