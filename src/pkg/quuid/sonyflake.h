#pragma once
// Sonyflake layout, most significant bits first: a zero bit, 39 bits of time in 10 ms units since the
// start time, 8 bits of sequence, 16 bits of machine id.
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>

#include "pkg/quuid/quuid.h"

namespace tav::quuid {

class Sonyflake : public IDGenerator {
 public:
  // The current wall time in 10 ms units since the Unix epoch, and a wait until a given such unit
  // begins.
  struct Clock {
    std::function<int64_t()> now_units;
    std::function<void(int64_t unit)> sleep_until_unit;
  };
  static Clock SystemClock();

  // The machine id is machine_id, or the low 16 bits of the address when it is 0. A start time
  // (start_timestamp seconds after the Unix epoch) later than now is refused.
  static errors::Result<std::shared_ptr<Sonyflake>> New(uint16_t machine_id, int64_t start_timestamp,
                                                        const InternalIPSource& ip_source,
                                                        Clock clock = SystemClock());

  Sonyflake(uint16_t machine_id, int64_t start_units, Clock clock)
      : machine_id_(machine_id), start_units_(start_units), clock_(std::move(clock)) {}

  // Throws std::runtime_error("over the time limit") once the 39-bit time range (about 174 years after
  // the start time) is used up: handing out a repeated id would be worse than failing the caller.
  UUID NextID() override;
  uint16_t MachineID() const { return machine_id_; }

 private:
  const uint16_t machine_id_;
  const int64_t start_units_;
  Clock clock_;
  std::mutex mu_;
  int64_t elapsed_ = 0;
  uint16_t sequence_ = 0xFF;
};

}  // namespace tav::quuid
