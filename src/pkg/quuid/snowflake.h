#pragma once
// Snowflake layout, most significant bits first: a zero bit, 41 bits of milliseconds since the epoch,
// 10 bits of node number, 12 bits of sequence.
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>

#include "pkg/quuid/quuid.h"

namespace tav::quuid {

// The epoch in Unix milliseconds used by Snowflake generators made from now on (one setting for the
// whole process, written only by the constructor).
inline constexpr int64_t kDefaultSnowflakeEpochMs = 1288834974657;  // 2010-11-04 01:42:54.657 UTC
int64_t SnowflakeEpochMs();

class Snowflake : public IDGenerator {
 public:
  static constexpr int64_t kNodeMax = 1023;
  // Milliseconds since the node's epoch.
  using Millis = std::function<int64_t()>;

  // start_timestamp > 0 becomes the process's epoch; the node is machine_id, or the address-derived
  // id modulo 1023 when machine_id is 0.
  static errors::Result<std::shared_ptr<Snowflake>> New(uint16_t machine_id, int64_t start_timestamp,
                                                        const InternalIPSource& ip_source);

  // A node reading the current epoch; it records the wall time once and then follows the monotonic
  // clock, so a wall clock step never makes ids go back.
  explicit Snowflake(int64_t node);
  Snowflake(int64_t node, Millis millis) : node_(node), millis_(std::move(millis)) {}

  UUID NextID() override;
  int64_t Node() const { return node_; }

 private:
  const int64_t node_;
  Millis millis_;
  std::mutex mu_;
  int64_t time_ = 0;
  int64_t step_ = 0;
};

}  // namespace tav::quuid
