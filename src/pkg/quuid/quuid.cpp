/*
 * Builds id generators from a configured algorithm number and keeps one process-wide generator
 * behind NextID. MustIDGenerator and the default both go through NewIDGenerator, which reads the
 * host address through InternalIP unless the caller passes another source. When the default cannot
 * be made, NextID draws from a separate Sonyflake with a random machine id.
 */
#include "pkg/quuid/quuid.h"

#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <random>

#include "core/logger/logger.h"
#include "core/proc/fatal.h"
#include "pkg/quuid/machine_id.h"
#include "pkg/quuid/snowflake.h"
#include "pkg/quuid/sonyflake.h"

namespace tav::quuid {

std::string UUID::String() const {
  static constexpr char kDigits[] = "0123456789abcdefghijklmnopqrstuvwxyz";
  std::string out;
  uint64_t v = value;
  // Digits come out lowest first and are reversed afterwards: 71 gives "z" then "1", hence "1z".
  // Testing at the end of the loop makes 0 come out as "0" instead of an empty string.
  do {
    out.push_back(kDigits[v % 36]);
    v /= 36;
  } while (v != 0);
  std::reverse(out.begin(), out.end());
  return out;
}

std::string String(Algorithm a) {
  switch (a) {
    case Algorithm::Sonyflake:
      return "sonyflake";
    case Algorithm::Snowflake:
      return "snowflake";
  }
  return std::to_string(static_cast<unsigned>(a));
}

errors::Result<std::shared_ptr<IDGenerator>> NewIDGenerator(uint8_t algorithm, uint16_t machine_id,
                                                            int64_t start_timestamp,
                                                            const InternalIPSource& ip_source) {
  // The raw byte may match no enumerator; the switch then falls through to the error below.
  switch (static_cast<Algorithm>(algorithm)) {
    case Algorithm::Sonyflake: {
      auto g = Sonyflake::New(machine_id, start_timestamp, ip_source);
      if (!g) return errors::Fail(g.error());
      return std::shared_ptr<IDGenerator>(*g);
    }
    case Algorithm::Snowflake: {
      auto g = Snowflake::New(machine_id, start_timestamp, ip_source);
      if (!g) return errors::Fail(g.error());
      return std::shared_ptr<IDGenerator>(*g);
    }
  }
  return errors::Fail("not support algorithm");
}

errors::Result<std::shared_ptr<IDGenerator>> NewIDGenerator(uint8_t algorithm, uint16_t machine_id,
                                                            int64_t start_timestamp) {
  return NewIDGenerator(algorithm, machine_id, start_timestamp, InternalIP);
}

std::shared_ptr<IDGenerator> MustIDGenerator(uint8_t algorithm, uint16_t machine_id,
                                             int64_t start_timestamp) {
  auto g = NewIDGenerator(algorithm, machine_id, start_timestamp);
  if (!g) proc::Fatal(g.error().Text());
  return *g;
}

namespace {
std::shared_ptr<IDGenerator> MakeDefault() {
  auto g = NewIDGenerator(0, 0, 0);
  // The error is dropped here and null stands for it, so users of the default must test the
  // pointer.
  return g ? *g : nullptr;
}

const std::shared_ptr<IDGenerator>& Default() {
  // A function-local static is initialised once even under concurrent calls, and it also works
  // when another file's static initialiser asks for an id first.
  static const std::shared_ptr<IDGenerator> g = MakeDefault();
  return g;
}

// Made at process start rather than on first use, as the process's other generators are.
[[maybe_unused]] const bool kDefaultMadeAtStart = (Default(), true);

IDGenerator& Fallback() {
  // The initialiser runs on the first call only, so the error is logged once and the random
  // machine id stays the same for the rest of the process.
  static Sonyflake* g = [] {
    std::random_device rd;
    const auto machine_id = static_cast<uint16_t>(rd());
    logger::Errorf("no usable IPv4 address for the default id generator, using random machine id {}",
                   machine_id);
    // Deliberately leaked: ids may be drawn by tasks that outlive static destruction.
    return new Sonyflake(machine_id, 0, Sonyflake::SystemClock());
  }();
  return *g;
}
}  // namespace

std::shared_ptr<IDGenerator> DefaultGenerator() { return Default(); }

UUID NextID() {
  if (const auto& g = Default()) return g->NextID();
  return Fallback().NextID();
}

}  // namespace tav::quuid
