#pragma once
// Where a key lives in a cluster: CRC16 (XMODEM) of the key, or of its hash tag, modulo 16384.
#include <cstdint>
#include <string_view>

namespace tav::qredis {

inline constexpr uint16_t kSlotCount = 16384;

uint16_t Crc16(std::string_view data);

// The part of the key that is hashed: the text between the first "{" and the next "}" when that is
// not empty, else the whole key. Keys sharing a tag ("{dev1}.a", "{dev1}.b") share a slot.
std::string_view HashTag(std::string_view key);

uint16_t KeySlot(std::string_view key);

}  // namespace tav::qredis
