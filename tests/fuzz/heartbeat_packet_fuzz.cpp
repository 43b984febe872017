// The heartbeat packet decoder: any text a terminal may post as "data" is decoded or refused with an
// error naming what is wrong, never a crash; the login token of a decoded packet is read as the
// gateway reads it.
#include <cstdint>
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
    const double token = tav::constants::TokenNumber(packet->SysInfo->token);
    (void)token;
  }
  return 0;
}
