#pragma once
// 64-bit identifiers that are unique across gateway instances and roughly ordered by time, for the
// records and orders the gateway creates. Two layouts (Sonyflake, Snowflake) chosen by configuration.
#include <compare>
#include <cstdint>
#include <functional>
#include <memory>
#include <string>

#include "core/errors/error.h"

namespace tav::quuid {

// An identifier. Callers that store identifiers as text use String(): base 36, digits 0-9 then a-z.
struct UUID {
  uint64_t value = 0;

  std::string String() const;
  auto operator<=>(const UUID&) const = default;
};

enum class Algorithm : uint8_t { Sonyflake = 0, Snowflake = 1 };
// "sonyflake" / "snowflake"; an unknown value gives its number.
std::string String(Algorithm a);

// Safe for concurrent use: each generator serialises its calls with its own lock.
class IDGenerator {
 public:
  virtual ~IDGenerator() = default;
  virtual UUID NextID() = 0;
};

// Where the machine part comes from when none is configured: the host's internal IPv4 address.
using InternalIPSource = std::function<errors::Result<std::string>()>;

// algorithm 0 = Sonyflake, 1 = Snowflake; machine_id 0 derives the machine part from the address;
// start_timestamp is the epoch (Unix seconds for Sonyflake, Unix milliseconds for Snowflake).
errors::Result<std::shared_ptr<IDGenerator>> NewIDGenerator(uint8_t algorithm, uint16_t machine_id,
                                                            int64_t start_timestamp);
// The same, reading the address from ip_source (tests give a fixed address).
errors::Result<std::shared_ptr<IDGenerator>> NewIDGenerator(uint8_t algorithm, uint16_t machine_id,
                                                            int64_t start_timestamp,
                                                            const InternalIPSource& ip_source);

// Start-up form: a configuration error is written to standard error with a date and time prefix and
// ends the process with status 1.
std::shared_ptr<IDGenerator> MustIDGenerator(uint8_t algorithm, uint16_t machine_id, int64_t start_timestamp);

// The package's own generator, made once at process start with all three arguments 0; null when that
// failed (no usable IPv4 address).
std::shared_ptr<IDGenerator> DefaultGenerator();
// The next id of the default generator. When the default could not be made, a Sonyflake generator
// with a random machine part stands in, so that its users still get identifiers.
UUID NextID();

}  // namespace tav::quuid
