#pragma once
// TLS for tests: a self-signed certificate made at test time with the openssl command, and a small
// blocking HTTPS client whose protocol versions the test chooses.
#include <map>
#include <string>

namespace tav::support {

// A certificate for 127.0.0.1 and localhost (EC P-256, or RSA 2048 when asked; one day) and its key,
// in a temporary folder that goes with the object.
struct TestCert {
  explicit TestCert(bool rsa = false);
  ~TestCert();
  TestCert(const TestCert&) = delete;
  TestCert& operator=(const TestCert&) = delete;
  std::string dir, cert, key;
};

struct HttpsReply {
  bool handshake = false;  // the TLS handshake succeeded
  int status = 0;          // 0: no answer
  std::string body;
  std::string version;  // the negotiated protocol, "TLSv1.3"
  std::string cipher;   // the negotiated suite, "ECDHE-RSA-AES128-GCM-SHA256"
};

// One request over a TLS connection of its own to 127.0.0.1:port. The client offers the protocol
// versions [min_version, max_version] (OpenSSL's TLS1_2_VERSION, ...) and the TLS 1.2 cipher suites
// of ciphers (an OpenSSL cipher list; empty: all it has) without a security level of its own, so that
// the server is the one to refuse old versions and weak suites, and verifies the server against ca.
HttpsReply Https(int port, const std::string& ca, const std::string& method, const std::string& target,
                 const std::string& body = "", const std::map<std::string, std::string>& headers = {},
                 int min_version = 0, int max_version = 0, const std::string& ciphers = "");

}  // namespace tav::support
