// The listener over TLS with a certificate made for the test: HTTP over TLS 1.2 and 1.3, clients
// offering less refused at the handshake, a client speaking plain HTTP answered 400 and closed, and
// certificate files the server cannot use refused when it starts listening.
#include <gtest/gtest.h>
#include <openssl/ssl.h>

#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/write.hpp>
#include <fstream>
#include <thread>

#include "core/http/server.h"
#include "support/tls_client.h"

namespace tav::http {
namespace {

namespace asio = boost::asio;
using tcp = asio::ip::tcp;

using support::Https;
using support::TestCert;

// Runs a real server on a thread of its own while the test body acts as a blocking client.
// StartWith brings the server up and TearDown stops and joins it; a test that needs a second
// configuration calls the two in turn.
class ServerTlsTest : public ::testing::Test {
 protected:
  void StartWith(const std::string& cert, const std::string& key,
                 const std::string& ciphers = kDefaultTlsCiphers) {
    ServerSettings settings;
    settings.TlsCiphers = ciphers;
    settings.Host = "127.0.0.1";
    // Port 0 lets the system pick a free port, which the tests read back through Port() once
    // Listen has succeeded.
    settings.Port = 0;
    settings.Threads = 2;
    settings.CertFile = cert;
    settings.KeyFile = key;
    server_ = std::make_unique<Server>(settings);
    ASSERT_FALSE(server_->Routes().AddRoutes({{"GET", "/hello", [](RequestContext&) -> asio::awaitable<Response> {
                                                 co_return Text(200, "over tls");
                                               }}}));
    // Listening happens on the test's thread, so an unusable certificate fails here and the port
    // is known when StartWith returns, whenever the serving thread gets to run.
    ASSERT_FALSE(server_->Listen());
    serving_ = std::thread([this] { server_->Start(); });
  }
  void TearDown() override {
    // The thread is not joinable when an assertion ended StartWith before it was started, or when
    // TearDown has already run; join would then throw.
    if (server_ && serving_.joinable()) {
      server_->Stop();
      serving_.join();
    }
  }
  TestCert cert_;
  std::unique_ptr<Server> server_;
  std::thread serving_;
};

TEST_F(ServerTlsTest, ServesTls12AndUpAndRefusesOlderVersionsAtTheHandshake) {
  StartWith(cert_.cert, cert_.key);
  struct Case {
    // The lowest and highest version the client offers. The third row offers 1.0 to 1.1, a range
    // wholly below what is served, so no common version exists.
    int min, max;
    bool served;
    const char* version;
  } cases[] = {
      {TLS1_3_VERSION, TLS1_3_VERSION, true, "TLSv1.3"},
      {TLS1_2_VERSION, TLS1_2_VERSION, true, "TLSv1.2"},
      {TLS1_VERSION, TLS1_1_VERSION, false, ""},
      {TLS1_VERSION, TLS1_VERSION, false, ""},
  };
  for (const auto& c : cases) {
    auto r = Https(server_->Port(), cert_.cert, "GET", "/hello", "", {}, c.min, c.max);
    EXPECT_EQ(r.handshake, c.served) << c.max;
    // A refused handshake leaves no version or reply to compare.
    if (!c.served) continue;
    EXPECT_EQ(r.version, c.version);
    EXPECT_EQ(r.status, 200);
    EXPECT_EQ(r.body, "over tls");
  }
}

// With TLS 1.2 only suites with forward secrecy and authenticated encryption are served; a client
// that offers nothing else is refused at the handshake. TlsCiphers may widen the list.
TEST_F(ServerTlsTest, Tls12OffersOnlyEcdheWithAeadSuites) {
  // The ECDHE-RSA suites and plain RSA key exchange need an RSA key in the certificate. With
  // another key type they would fail whatever the server's list says, and the refusals would prove
  // nothing.
  TestCert rsa(/*rsa=*/true);
  struct Case {
    const char* offered;
    bool served;
  } cases[] = {
      {"AES128-SHA", false},                 // RSA key exchange, CBC
      {"AES256-GCM-SHA384", false},          // RSA key exchange, no forward secrecy
      {"ECDHE-RSA-AES128-SHA", false},       // CBC with a SHA-1 MAC
      {"ECDHE-RSA-AES128-SHA256", false},    // CBC
      {"DHE-RSA-AES128-GCM-SHA256", false},  // finite-field key exchange
      {"ECDHE-RSA-AES128-GCM-SHA256", true},
      {"ECDHE-RSA-AES256-GCM-SHA384", true},
      {"ECDHE-RSA-CHACHA20-POLY1305", true},
  };
  StartWith(rsa.cert, rsa.key);
  // Each client is held to TLS 1.2 and offers a single suite, so the handshake's outcome depends
  // on that suite alone. TLS 1.3 suites are configured separately and would hide the result.
  for (const auto& c : cases) {
    SCOPED_TRACE(c.offered);
    auto r =
        Https(server_->Port(), rsa.cert, "GET", "/hello", "", {}, TLS1_2_VERSION, TLS1_2_VERSION, c.offered);
    EXPECT_EQ(r.handshake, c.served);
    if (c.served) {
      EXPECT_EQ(r.cipher, c.offered);
      EXPECT_EQ(r.status, 200);
    }
  }
  // TLS 1.3 as before.
  auto r13 = Https(server_->Port(), rsa.cert, "GET", "/hello", "", {}, TLS1_3_VERSION, TLS1_3_VERSION);
  EXPECT_EQ(r13.status, 200);
  // The first server must be stopped and joined before StartWith runs again, because assigning to
  // a std::thread that is still joinable ends the process. The framework's own TearDown later
  // handles the second server.
  TearDown();

  // The appended suite is the table's first row, refused above under the default list and accepted
  // here.
  StartWith(rsa.cert, rsa.key, std::string(kDefaultTlsCiphers) + ":AES128-SHA");
  auto widened =
      Https(server_->Port(), rsa.cert, "GET", "/hello", "", {}, TLS1_2_VERSION, TLS1_2_VERSION, "AES128-SHA");
  EXPECT_TRUE(widened.handshake);
  EXPECT_EQ(widened.status, 200);
}

TEST_F(ServerTlsTest, PlainHttpOnTheTlsPortIsAnswered400AndClosed) {
  StartWith(cert_.cert, cert_.key);
  asio::io_context io;
  tcp::socket s(io);
  s.connect({asio::ip::make_address("127.0.0.1"), server_->Port()});
  asio::write(s, asio::buffer(std::string_view("GET /hello HTTP/1.1\r\nHost: 127.0.0.1\r\n\r\n")));
  std::string got;
  boost::system::error_code ec;
  char buf[512];
  for (;;) {
    const size_t n = s.read_some(asio::buffer(buf), ec);
    // Bytes are kept before the error is looked at; on an error n is 0 and the append adds
    // nothing.
    got.append(buf, n);
    if (ec) break;
  }
  // End of file means an orderly close; a reset connection would give a different error.
  EXPECT_EQ(ec, asio::error::eof);  // closed after the answer
  EXPECT_EQ(got.rfind("HTTP/1.0 400 Bad Request\r\n", 0), 0u) << got;
  // Starting the search at the blank line pins the text to the beginning of the body.
  EXPECT_NE(got.find("\r\n\r\nClient sent an HTTP request to an HTTPS server.\n"), std::string::npos) << got;
  // The server is still serving TLS afterwards.
  EXPECT_EQ(Https(server_->Port(), cert_.cert, "GET", "/hello").status, 200);
}

// Each case builds its own server and only calls Listen, so server_ stays null and TearDown has
// nothing to stop.
TEST_F(ServerTlsTest, FilesTheServerCannotUseAreRefusedNamingTheirKey) {
  // A second pair supplies a key that is valid in itself but does not match cert_.
  TestCert other;
  const std::string missing = cert_.dir + "/missing.pem";
  {
    // The enclosing block closes the stream, so the text is written out before a server opens the
    // file.
    std::ofstream garbage(cert_.dir + "/garbage.pem");
    garbage << "not a certificate\n";
  }
  struct Case {
    std::string cert, key, error_start;
    // Rows that leave this out get the default list, so only the last one fails on its ciphers.
    std::string ciphers = kDefaultTlsCiphers;
  } cases[] = {
      {missing, cert_.key, "CertFile: " + missing + ": "},
      {cert_.dir + "/garbage.pem", cert_.key, "CertFile: "},
      {cert_.cert, missing, "KeyFile: " + missing + ": "},
      {cert_.cert, other.key, "KeyFile: " + other.key + " does not belong to the certificate of "},
      {cert_.cert, "", "KeyFile: TLS needs both CertFile and KeyFile"},
      {cert_.cert, cert_.key, "TlsCiphers: \"NO-SUCH-SUITE\" names no cipher suite", "NO-SUCH-SUITE"},
  };
  for (const auto& c : cases) {
    ServerSettings settings;
    settings.Host = "127.0.0.1";
    settings.CertFile = c.cert;
    settings.KeyFile = c.key;
    settings.TlsCiphers = c.ciphers;
    Server server(settings);
    errors::Error err = server.Listen();
    ASSERT_TRUE(err) << c.cert << " " << c.key;
    // rfind from position 0 can only match at the start, making this a prefix test; the rest of
    // the message is left open.
    EXPECT_EQ(err.Text().rfind(c.error_start, 0), 0u) << err.Text();
  }
}

}  // namespace
}  // namespace tav::http
