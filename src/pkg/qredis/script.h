#pragma once
// A Lua script that is sent by its SHA1 digest (EVALSHA) and in full (EVAL) only when the server
// answers NOSCRIPT, so that a script run on every request costs 40 bytes, not its whole text.
#include <string>

namespace tav::qredis {

class Script {
 public:
  explicit Script(std::string body);
  const std::string& Body() const { return body_; }
  const std::string& Sha1() const { return sha1_; }  // lower-case hex, as SCRIPT LOAD answers

 private:
  std::string body_;
  std::string sha1_;
};

}  // namespace tav::qredis
