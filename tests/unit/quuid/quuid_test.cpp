/*
 * Checks how 64-bit ids are built in two bit layouts. Snowflake keeps the time above 10 bits of
 * node and 12 of sequence, Sonyflake above 8 bits of sequence and 16 of machine. Shift-and-mask
 * helpers take ids apart, and injected clocks and address sources let tests fix the inputs. The
 * Snowflake epoch is shared by the whole process, so the test that moves it must put it back.
 */
#include "pkg/quuid/quuid.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <cstdint>
#include <set>
#include <string>
#include <thread>
#include <vector>

#include "pkg/quuid/machine_id.h"
#include "pkg/quuid/snowflake.h"
#include "pkg/quuid/sonyflake.h"

namespace tav::quuid {
namespace {

InternalIPSource FixedIP(std::string ip) {
  return [ip] { return errors::Result<std::string>(ip); };
}
InternalIPSource NoIP() {
  return [] { return errors::Result<std::string>(errors::Fail("can't parse ip address")); };
}

uint64_t SnowTime(UUID id) { return id.value >> 22; }
uint64_t SnowNode(UUID id) { return (id.value >> 12) & 0x3FF; }
uint64_t SnowStep(UUID id) { return id.value & 0xFFF; }
uint64_t SonyTime(UUID id) { return id.value >> 24; }
uint64_t SonySeq(UUID id) { return (id.value >> 16) & 0xFF; }
uint64_t SonyMachine(UUID id) { return id.value & 0xFFFF; }

TEST(UUIDString, Base36LowerCase) {
  const struct {
    uint64_t value;
    const char* text;
  } cases[] = {
      {0, "0"}, {35, "z"}, {36, "10"}, {71, "1z"}, {UINT64_MAX, "3w5e11264sgsf"},
  };
  for (const auto& c : cases) EXPECT_EQ(UUID{c.value}.String(), c.text) << c.value;
}

TEST(Algorithm, Names) {
  EXPECT_EQ(String(Algorithm::Sonyflake), "sonyflake");
  EXPECT_EQ(String(Algorithm::Snowflake), "snowflake");
}

TEST(MachineID, FromIPText) {
  const struct {
    const char* ip;
    uint16_t id;
  } cases[] = {
      {"10.1.2.3", 515}, {"10.1.255.255", 65535}, {"192.168.0.0", 0},
      {"fe80::1", 0},    {"not an ip", 0},        {"", 0},
  };
  for (const auto& c : cases) EXPECT_EQ(MachineIDFromIP(c.ip), c.id) << c.ip;
}

TEST(MachineID, InternalIPIsIPv4AndNotLoopback) {
  auto ip = InternalIP();
  if (!ip) {
    EXPECT_EQ(ip.error().Text(), "can't parse ip address");
    GTEST_SKIP() << "host has no usable IPv4 address";
  }
  EXPECT_NE(ip->rfind("127.", 0), 0u) << *ip;
  EXPECT_EQ(std::count(ip->begin(), ip->end(), '.'), 3) << *ip;
}

// The machine part that each layout puts into its ids, for the address and configuration given.
TEST(NewIDGenerator, MachinePartFromConfigurationOrAddress) {
  // A machine_id of 0 means the address decides. Snowflake then takes the 16-bit number modulo
  // 1023 to fit its node field: 65535 - 64 * 1023 = 63, and 1023 becomes 0. A configured id is not
  // reduced and makes the address unnecessary.
  const struct {
    const char* name;
    uint8_t algorithm;
    uint16_t machine_id;
    const char* ip;
    uint64_t machine_part;
  } cases[] = {
      {"sonyflake from 10.1.2.3", 0, 0, "10.1.2.3", 515},
      {"snowflake from 10.1.2.3", 1, 0, "10.1.2.3", 515},
      {"sonyflake from 10.1.255.255", 0, 0, "10.1.255.255", 65535},
      {"snowflake from 10.1.255.255 modulo 1023", 1, 0, "10.1.255.255", 63},
      {"snowflake 1023 modulo 1023", 1, 0, "10.1.3.255", 0},
      {"sonyflake machine_id 2000 as is", 0, 2000, "10.1.2.3", 2000},
      {"snowflake machine_id 1023 accepted", 1, 1023, "10.1.2.3", 1023},
      {"sonyflake machine_id without address", 0, 7, nullptr, 7},
      {"snowflake machine_id without address", 1, 7, nullptr, 7},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto g = NewIDGenerator(c.algorithm, c.machine_id, 0, c.ip ? FixedIP(c.ip) : NoIP());
    ASSERT_TRUE(g) << g.error().Text();
    const UUID id = (*g)->NextID();
    EXPECT_EQ(c.algorithm == 0 ? SonyMachine(id) : SnowNode(id), c.machine_part);
    EXPECT_EQ(id.value >> 63, 0u);
  }
}

TEST(NewIDGenerator, ConfigurationErrors) {
  // The address is needed only where machine_id is 0. Sonyflake's start counts in seconds,
  // Snowflake's in milliseconds. A null text means that only the refusal is checked.
  const struct {
    const char* name;
    uint8_t algorithm;
    uint16_t machine_id;
    int64_t start_timestamp;
    InternalIPSource ip;
    const char* text;
  } cases[] = {
      {"unknown algorithm", 2, 1, 0, FixedIP("10.1.2.3"), "not support algorithm"},
      {"snowflake node 2000", 1, 2000, 0, FixedIP("10.1.2.3"), "Node number must be between 0 and 1023"},
      {"snowflake node 1024", 1, 1024, 0, FixedIP("10.1.2.3"), "Node number must be between 0 and 1023"},
      {"sonyflake without address", 0, 0, 0, NoIP(), "can't parse ip address"},
      {"snowflake without address", 1, 0, 0, NoIP(), "can't parse ip address"},
      {"sonyflake start in the future", 0, 1, 32503680000, FixedIP("10.1.2.3"), nullptr},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto g = NewIDGenerator(c.algorithm, c.machine_id, c.start_timestamp, c.ip);
    ASSERT_FALSE(g);
    if (c.text) {
      EXPECT_EQ(g.error().Text(), c.text);
    }
  }
}

// Start-up stops with the error text after a date and time, and status 1.
TEST(MustIDGeneratorDeathTest, ConfigurationErrorEndsTheProcess) {
  // The call runs in a child process, so its exit does not end the test run; the pattern is
  // matched against the child's stderr.
  EXPECT_EXIT(MustIDGenerator(2, 1, 0), testing::ExitedWithCode(1),
              "^[0-9]{4}/[0-9]{2}/[0-9]{2} [0-9]{2}:[0-9]{2}:[0-9]{2} not support algorithm\n$");
  EXPECT_EXIT(MustIDGenerator(1, 2000, 0), testing::ExitedWithCode(1),
              "Node number must be between 0 and 1023");
}

TEST(Snowflake, StartTimestampBecomesTheEpoch) {
  const int64_t before = SnowflakeEpochMs();
  const int64_t now_ms = std::chrono::duration_cast<std::chrono::milliseconds>(
                             std::chrono::system_clock::now().time_since_epoch())
                             .count();
  auto g = NewIDGenerator(1, 5, now_ms - 60'000, FixedIP("10.1.2.3"));
  ASSERT_TRUE(g);
  EXPECT_EQ(SnowflakeEpochMs(), now_ms - 60'000);
  // The id counts milliseconds from the new epoch, a minute back. Counted from the 2010 default it
  // would be far over the one-hour upper bound.
  const uint64_t t = SnowTime((*g)->NextID());
  EXPECT_GE(t, 60'000u);
  EXPECT_LT(t, 3'600'000u);
  // Restore the process-wide epoch for the other tests; 0 leaves it as it is.
  ASSERT_TRUE(NewIDGenerator(1, 5, before, FixedIP("10.1.2.3")));
  ASSERT_TRUE(NewIDGenerator(1, 5, 0, FixedIP("10.1.2.3")));
  EXPECT_EQ(SnowflakeEpochMs(), before);
}

TEST(Snowflake, DefaultEpochIs2010) { EXPECT_EQ(kDefaultSnowflakeEpochMs, 1288834974657); }

// A clock frozen at one millisecond for a number of reads, then the next millisecond.
TEST(Snowflake, SequenceWrapWaitsForTheNextMillisecond) {
  int reads = 0;
  constexpr int kFrozenReads = 4097 + 50;  // the 4097th call keeps polling while the clock stands still
  // The 12-bit sequence holds 4096 ids, 0 to 4095, so one more has to wait. The clock's value goes
  // into the time field as given, with no epoch taken off.
  Snowflake node(9, [&] { return ++reads <= kFrozenReads ? int64_t{1000} : int64_t{1001}; });
  std::vector<UUID> ids;
  for (int i = 0; i < 4097; ++i) ids.push_back(node.NextID());
  for (int i = 0; i < 4096; ++i) {
    ASSERT_EQ(SnowTime(ids[i]), 1000u);
    ASSERT_EQ(SnowStep(ids[i]), static_cast<uint64_t>(i));
    ASSERT_EQ(SnowNode(ids[i]), 9u);
  }
  EXPECT_EQ(SnowTime(ids[4096]), 1001u);
  EXPECT_EQ(SnowStep(ids[4096]), 0u);
  // Just one read returned 1001, so polling stops at the first reading that has moved on.
  EXPECT_EQ(reads, kFrozenReads + 1);
  EXPECT_LT(ids[4095], ids[4096]);
}

TEST(Snowflake, NewMillisecondRestartsTheSequence) {
  int64_t now = 5;
  Snowflake node(1, [&] { return now; });
  node.NextID();
  node.NextID();
  now = 6;
  const UUID id = node.NextID();
  EXPECT_EQ(SnowTime(id), 6u);
  EXPECT_EQ(SnowStep(id), 0u);
  EXPECT_EQ(id.value, (uint64_t{6} << 22) | (uint64_t{1} << 12));
}

// Time in 10 ms units. The sleep only records its target, so a test moves now by hand. The
// callbacks point to this object, which must outlive the generator.
struct FakeSonyClock {
  int64_t now = 0;
  std::vector<int64_t> slept_until;
  Sonyflake::Clock Clock() {
    return {[this] { return now; }, [this](int64_t unit) { slept_until.push_back(unit); }};
  }
};

// The start of 2 s is 200 units, so clock unit 1000 is stored as 800. Its 8-bit sequence ends
// after 256 ids; the 257th takes 801 though the clock still reads 1000. The sleep target is on the
// clock's own scale: 801 + 200 = 1001.
TEST(Sonyflake, SequenceWrapBorrowsTheNextUnitAndSleepsUntilIt) {
  FakeSonyClock clock;
  clock.now = 1000;                                                    // 10 s after the Unix epoch
  auto g = Sonyflake::New(42, 2, FixedIP("10.1.2.3"), clock.Clock());  // start 2 s after the epoch
  ASSERT_TRUE(g);
  std::vector<UUID> ids;
  for (int i = 0; i < 257; ++i) ids.push_back((*g)->NextID());
  for (int i = 0; i < 256; ++i) {
    ASSERT_EQ(SonyTime(ids[i]), 800u);
    ASSERT_EQ(SonySeq(ids[i]), static_cast<uint64_t>(i));
    ASSERT_EQ(SonyMachine(ids[i]), 42u);
  }
  EXPECT_EQ(SonyTime(ids[256]), 801u);
  EXPECT_EQ(SonySeq(ids[256]), 0u);
  EXPECT_EQ(clock.slept_until, std::vector<int64_t>{1001});
  // The clock catching up with the borrowed unit continues its sequence; passing it starts afresh.
  clock.now = 1001;
  EXPECT_EQ(SonySeq((*g)->NextID()), 1u);
  clock.now = 1002;
  const UUID id = (*g)->NextID();
  EXPECT_EQ(id.value, (uint64_t{802} << 24) | 42u);
}

TEST(Sonyflake, ClockGoingBackNeverRepeatsAnId) {
  FakeSonyClock clock;
  clock.now = 500;
  Sonyflake g(3, 0, clock.Clock());
  const UUID a = g.NextID();
  clock.now = 400;
  // With the clock behind, the generator keeps unit 500 and moves the sequence on, so the second
  // id is still larger.
  const UUID b = g.NextID();
  EXPECT_LT(a, b);
  EXPECT_EQ(SonyTime(b), 500u);
}

TEST(Sonyflake, StartTimeRules) {
  FakeSonyClock clock;
  clock.now = 100 * 1000;  // 1000 s after the Unix epoch
  // A start equal to the present is allowed, one second later is not. INT64_MAX seconds do not fit
  // in 64 bits as 10 ms units and must be refused too.
  EXPECT_TRUE(Sonyflake::New(1, 1000, FixedIP("1.2.3.4"), clock.Clock()));
  EXPECT_FALSE(Sonyflake::New(1, 1001, FixedIP("1.2.3.4"), clock.Clock()));
  EXPECT_FALSE(Sonyflake::New(1, INT64_MAX, FixedIP("1.2.3.4"), clock.Clock()));
}

TEST(Sonyflake, ExhaustedTimeRangeFailsInsteadOfRepeating) {
  FakeSonyClock clock;
  // The time field has 39 bits; with 8 of sequence and 16 of machine that makes 63, leaving the
  // top bit clear. The last value still gives an id, one unit more throws.
  clock.now = (int64_t{1} << 39) - 1;
  Sonyflake g(1, 0, clock.Clock());
  EXPECT_EQ(SonyTime(g.NextID()), (uint64_t{1} << 39) - 1);
  clock.now = int64_t{1} << 39;
  EXPECT_THROW(g.NextID(), std::runtime_error);
}

// Many threads at once on each layout: every id is unique and each thread sees its ids increase.
TEST(IDGenerator, ConcurrentCallsGiveUniqueIncreasingIds) {
  for (uint8_t algorithm : {uint8_t{0}, uint8_t{1}}) {
    SCOPED_TRACE(String(static_cast<Algorithm>(algorithm)));
    auto g = NewIDGenerator(algorithm, 77, 0, NoIP());
    ASSERT_TRUE(g);
    constexpr int kThreads = 8;
    // Sonyflake makes 256 ids per 10 ms, so keep its run short.
    const int per_thread = algorithm == 0 ? 1500 : 20000;
    // Sized before the threads start, and each thread fills only its own entry, so the results
    // need no lock.
    std::vector<std::vector<UUID>> got(kThreads);
    std::vector<std::thread> threads;
    for (int t = 0; t < kThreads; ++t) {
      threads.emplace_back([&, t] {
        got[t].reserve(per_thread);
        for (int i = 0; i < per_thread; ++i) got[t].push_back((*g)->NextID());
      });
    }
    for (auto& th : threads) th.join();
    std::set<uint64_t> all;
    for (const auto& ids : got) {
      // Looks for a neighbouring pair that does not strictly increase; reaching the end means
      // there is none. Order is checked only within a thread.
      EXPECT_EQ(std::adjacent_find(ids.begin(), ids.end(), [](UUID a, UUID b) { return a >= b; }), ids.end());
      for (UUID id : ids) all.insert(id.value);
    }
    EXPECT_EQ(all.size(), static_cast<size_t>(kThreads * per_thread));
  }
}

TEST(DefaultGenerator, GivesIdsWithOrWithoutAnAddress) {
  const UUID a = NextID();
  const UUID b = NextID();
  EXPECT_LT(a, b);
  // Ids come out even when this generator is missing. When it exists, the machine part must match
  // the host's address, read in the Sonyflake layout.
  if (auto g = DefaultGenerator()) {
    auto ip = InternalIP();
    ASSERT_TRUE(ip);
    EXPECT_EQ(SonyMachine(b), MachineIDFromIP(*ip));
  }
}

}  // namespace
}  // namespace tav::quuid
