// The heartbeat packet decoder: any text a terminal may post as "data" is decoded or refused with an
// error naming what is wrong, never a crash; the login token of a decoded packet is read as a number
// only when it is one.
#include <cmath>
#include <cstdint>
#include <string>
#include <string_view>

#include "constants/heartbeat_packet.h"
#include "fuzz_check.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  const std::string_view text(reinterpret_cast<const char*>(data), size);
  auto packet = tav::constants::DecodeHeartbeatPacket(text);
  if (!packet) {
    FUZZ_CHECK(!packet.error().Text().empty(), "a refusal without a reason");
    return 0;
  }
  if (packet->SysInfo) {
    const std::string& text = packet->SysInfo->token;
    const double token = tav::constants::TokenNumber(text);
    // Only a whole finite decimal number counts; anything else is no token (0).
    FUZZ_CHECK(std::isfinite(token), "token \"%s\" read as %g", text.c_str(), token);
    if (token != 0) {
      const bool number_chars = text.find_first_not_of("0123456789.eE+-") == std::string::npos;
      FUZZ_CHECK(number_chars, "token \"%s\" read as %g", text.c_str(), token);
    }
    FUZZ_CHECK(tav::constants::TokenNumber(text + "x") == 0, "token \"%s\" followed by x read as a number",
               text.c_str());
    // A leading '+' is accepted, once and before an unsigned number only.
    if (text.empty() || (text.front() != '+' && text.front() != '-')) {
      FUZZ_CHECK(tav::constants::TokenNumber("+" + text) == token, "token \"+%s\" not read as \"%s\"",
                 text.c_str(), text.c_str());
    } else {
      FUZZ_CHECK(tav::constants::TokenNumber("+" + text) == 0, "token \"+%s\" read as a number", text.c_str());
    }
  }
  return 0;
}
