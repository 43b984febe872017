#pragma once
// The cipher suites the terminal listener offers with TLS 1.2 unless the configuration says
// otherwise (`TlsCiphers`): key exchange with forward secrecy (ECDHE) and authenticated encryption
// (AES-GCM, ChaCha20-Poly1305) only. TLS 1.3 offers only such suites anyway.
namespace tav::http {

inline constexpr const char* kDefaultTlsCiphers =
    "ECDHE-ECDSA-AES128-GCM-SHA256:ECDHE-RSA-AES128-GCM-SHA256:ECDHE-ECDSA-AES256-GCM-SHA384:"
    "ECDHE-RSA-AES256-GCM-SHA384:ECDHE-ECDSA-CHACHA20-POLY1305:ECDHE-RSA-CHACHA20-POLY1305";

}  // namespace tav::http
