/*
 * Makes a throwaway certificate by running the openssl command, and sends single blocking HTTPS
 * requests that check the server against it. Https goes through connect, handshake, write and read
 * in turn and returns early at the first that fails. The reply is filled in along the way, so a
 * test can tell from it how far the exchange got.
 */
#include "support/tls_client.h"

#include <openssl/ssl.h>
#include <stdlib.h>

#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/ssl.hpp>
#include <boost/beast/core.hpp>
#include <boost/beast/http.hpp>
#include <boost/beast/ssl.hpp>
#include <filesystem>
#include <stdexcept>

namespace tav::support {

namespace asio = boost::asio;
namespace beast = boost::beast;
namespace bhttp = boost::beast::http;
namespace ssl = boost::asio::ssl;

TestCert::TestCert(bool rsa) {
  char tmpl[] = "/tmp/tav-tls-XXXXXX";
  if (!mkdtemp(tmpl)) throw std::runtime_error("mkdtemp failed");
  // mkdtemp has replaced the X characters in tmpl with the name of the folder it made.
  dir = tmpl;
  cert = dir + "/cert.pem";
  key = dir + "/key.pem";
  const std::string cmd = std::string("openssl req -x509 -newkey ") +
                          (rsa ? "rsa:2048" : "ec -pkeyopt ec_paramgen_curve:P-256") +
                          " -nodes -days 1 -subj /CN=localhost "
                          "-addext subjectAltName=IP:127.0.0.1,DNS:localhost -keyout " +
                          key + " -out " + cert + " 2>/dev/null";
  if (std::system(cmd.c_str()) != 0) throw std::runtime_error("openssl req failed");
}

TestCert::~TestCert() {
  std::error_code ignored;
  std::filesystem::remove_all(dir, ignored);
}

HttpsReply Https(int port, const std::string& ca, const std::string& method, const std::string& target,
                 const std::string& body, const std::map<std::string, std::string>& headers, int min_version,
                 int max_version, const std::string& ciphers) {
  HttpsReply out;
  asio::io_context io;
  ssl::context ctx(ssl::context::tls_client);
  SSL_CTX_set_security_level(ctx.native_handle(), 0);
  // Empty ciphers give "DEFAULT@SECLEVEL=0". This list governs suites up to TLS 1.2; those of TLS
  // 1.3 are set separately in OpenSSL.
  SSL_CTX_set_cipher_list(ctx.native_handle(),
                          ((ciphers.empty() ? std::string("DEFAULT") : ciphers) + "@SECLEVEL=0").c_str());
  // A bound of 0, the default, means the lowest or highest version the library supports.
  SSL_CTX_set_min_proto_version(ctx.native_handle(), min_version);
  SSL_CTX_set_max_proto_version(ctx.native_handle(), max_version);
  ctx.load_verify_file(ca);
  ctx.set_verify_mode(ssl::verify_peer);
  beast::ssl_stream<beast::tcp_stream> s(io, ctx);
  s.set_verify_callback(ssl::host_name_verification("127.0.0.1"));
  boost::system::error_code ec;
  beast::get_lowest_layer(s).expires_after(std::chrono::seconds(20));
  beast::get_lowest_layer(s).socket().connect(
      {asio::ip::make_address("127.0.0.1"), static_cast<unsigned short>(port)}, ec);
  if (ec) return out;
  s.handshake(ssl::stream_base::client, ec);
  if (ec) return out;
  out.handshake = true;
  // Recorded before the request is sent, so they are there even when no answer comes and status
  // stays 0.
  out.version = SSL_get_version(s.native_handle());
  out.cipher = SSL_get_cipher_name(s.native_handle());
  bhttp::request<bhttp::string_body> req{bhttp::string_to_verb(method), target, 11};
  req.set(bhttp::field::host, "127.0.0.1");
  for (const auto& [k, v] : headers) req.set(k, v);
  req.body() = body;
  // Has to follow the body, since it derives Content-Length from it.
  req.prepare_payload();
  bhttp::write(s, req, ec);
  if (ec) return out;
  beast::flat_buffer buf;
  bhttp::response_parser<bhttp::string_body> parser;
  // 64 << 20 is 67108864 bytes, or 64 MiB; a longer body makes the read fail and leaves status at
  // 0.
  parser.body_limit(64 << 20);
  bhttp::read(s, buf, parser, ec);
  if (ec) return out;
  out.status = static_cast<int>(parser.get().result_int());
  out.body = parser.get().body();
  return out;
}

}  // namespace tav::support
