/*
 * Checks the step that turns a decoded heartbeat packet into protobuf messages: the status sample,
 * alarm list, register record, message answers and command result. The conversions start from JSON
 * text passed through Decode, so decoder and converter are exercised together, and the resulting
 * message is compared field by field. The register record is also fed to hasChanged, which
 * compares it with an earlier one. Tests that look at log text use the LogCapture fixture, which
 * points the process-wide logger at a memory buffer and sets up a default logger again afterwards.
 * That logger is shared state, so table tests that search the log empty the buffer before each
 * case.
 */
#include <gtest/gtest.h>
#include <spdlog/sinks/ringbuffer_sink.h>

#include <boost/json/parse.hpp>
#include <functional>
#include <memory>
#include <string>
#include <vector>

#include "core/logger/logger.h"
#include "logic/heartbeat_convert.h"

namespace tav::logic {
namespace {

// Uses EXPECT, as ASSERT cannot return from a function that yields a value. A packet that fails to
// decode marks the test as failed and gives an empty packet, so the caller's later checks run on
// zero values and may fail as well.
constants::HeartbeatPacket Decode(std::string_view json) {
  auto p = constants::DecodeHeartbeatPacket(json);
  // The streamed text is evaluated just when the check fails, so error() is not asked for on a
  // good result.
  EXPECT_TRUE(p) << p.error().Text();
  return p ? *p : constants::HeartbeatPacket{};
}

// Captures the process-wide logger's lines for the length of a test.
class LogCapture : public ::testing::Test {
 protected:
  // Clear calls this too, so it must work repeatedly within one test.
  void SetUp() override {
    // Keeps the newest 1000 lines and drops older ones, far more than a case here writes. A new
    // sink starts empty.
    sink_ = std::make_shared<spdlog::sinks::ringbuffer_sink_mt>(1000);
    logger::LogConf conf;
    // The tests search for raw text with quotes in it, such as devsn: "H"; an encoding that
    // escapes quotes would make those searches miss.
    conf.Encoding = "plain";
    // The setup call returns an error value that is false on success. A failure here ends SetUp,
    // and when the framework made the call the test body is skipped.
    ASSERT_FALSE(logger::SetUpWithSinks(conf, sink_));
  }
  // Sets the logger up again from a default configuration, so that tests that run later in the
  // same process do not write into this fixture's sink.
  void TearDown() override { ASSERT_FALSE(logger::SetUp(logger::LogConf{})); }

  // Gives the lines oldest first, each as formatted for output, so a message has to be searched
  // for within its line rather than compared with the whole of it.
  std::vector<std::string> Lines() {
    auto lines = sink_->last_formatted();
    return {lines.begin(), lines.end()};
  }
  // Joins the lines so that one search covers them all, whichever line holds the text; it cannot
  // tell which line matched.
  std::string Logged() {
    std::string all;
    for (const auto& l : Lines()) all += l;
    return all;
  }
  // Replaces the sink instead of emptying it: lines of earlier cases stay behind in the old one.
  // Unlike the framework's own call, a failed ASSERT in here just returns, and the calling test
  // goes on.
  void Clear() { SetUp(); }

  // Shared with the logger, which writes to it while the test reads it back.
  std::shared_ptr<spdlog::sinks::ringbuffer_sink_mt> sink_;
};

// ---- status sample ---------------------------------------------------------------------------

TEST(CovertClientStatus, MapsMetricsMetaProcessesAndContainers) {
  // The SysInfo metrics have values of their own, so two fields mixed up in the conversion show:
  // packets received in total are 60 and packets sent 61, for example.
  const auto packet = Decode(R"({
    "RegisterInfo": {"Devsn": "host-1"},
    "SysInfo": {"load": "1 2 3", "CpuFramework": " arm64 ", "CpuUser": 1, "CpuSys": 2, "CpuIdle": 3, "CpuWait": 4,
      "DiskTotal": 10, "DiskFree": 11, "DiskUsed": 12, "DiskPercent": 13,
      "MemTotal": 20, "MemUsed": 21, "MemFree": 22, "MemCached": 23,
      "DiskWriteTimesPerSecond": 30, "DiskReadTimesPerSecond": 31, "DiskWriteBytesPerSecond": 32,
      "DiskReadBytesPerSecond": 33, "TotalDiskWroteTimes": 40, "TotalDiskReadTimes": 41,
      "TotalDiskBytesWrote": 42, "TotalDiskBytesRead": 43,
      "PacketsSentPerSecond": 50, "PacketsReceivedPerSecond": 51, "BytesSentPerSecond": 52,
      "BytesReceivedPerSecond": 53, "TotalPacketsReceived": 60, "TotalPacketsSent": 61,
      "TotalBytesSent": 62, "TotalBytesReceived": 63,
      "IP": "10.1.1.1", "MacAddress": "mac", "Flush": 45, "milestone": "v9", "hardware_cpu": "i9",
      "hardware_graphics": "gpu", "hardware_disk": "", "username": "bob", "ImageVersion": "img-2"},
    "ProcessInfo": [{"Pids": [7, 8], "Name": "n", "DisplayName": "d", "AliveSeconds": 1.2345,
      "CreateTime": 1700000000.9876, "MemoryUsed": 100, "MemoryPercentage": 1.5, "CpuPercentage": 2.5,
      "CorePercentage": 3.5, "HashCheck": {"/a": "h"}}],
    "ProtectProcesses": ["p1"],
    "DockerInfo": {"key-1": {"Name": "not-sent", "Image": "img", "ImageHash": "sha", "Status": "up",
      "CpuPercent": 4.5, "MemPercent": 5.5, "MemUsed": 600, "Created": "yesterday"}}})");
  const auto s = covertClientStatus(packet);

  // The load stays one text; it is not split into its three numbers.
  EXPECT_EQ(s.load(), "1 2 3");
  EXPECT_EQ(s.cpu().system(), 2);
  EXPECT_EQ(s.cpu().idle(), 3);
  EXPECT_EQ(s.cpu().user(), 1);
  EXPECT_EQ(s.cpu().wait(), 4);
  EXPECT_EQ(s.disk().free(), 11);
  EXPECT_EQ(s.disk().used(), 12);
  EXPECT_EQ(s.memory().used(), 21);
  EXPECT_EQ(s.memory().free(), 22);
  EXPECT_EQ(s.io().total().writetimes(), 40);
  EXPECT_EQ(s.io().total().readbytes(), 43);
  EXPECT_EQ(s.io().indicator().writetimes(), 30);
  EXPECT_EQ(s.io().indicator().readbytes(), 33);
  // The packet holds no measuring period. The indicator values are per-second rates, so the cycle
  // is a fixed one second, here and for the network below.
  EXPECT_EQ(s.io().cycle().seconds(), 1);
  EXPECT_EQ(s.network().total().sendpackets(), 61);
  EXPECT_EQ(s.network().total().receivepackets(), 60);
  EXPECT_EQ(s.network().total().sendbytes(), 62);
  EXPECT_EQ(s.network().total().receivebytes(), 63);
  EXPECT_EQ(s.network().indicator().sendpackets(), 50);
  EXPECT_EQ(s.network().indicator().receivebytes(), 53);
  EXPECT_EQ(s.network().cycle().seconds(), 1);

  const auto& m = s.meta();
  EXPECT_EQ(m.ipaddress(), "10.1.1.1");
  EXPECT_EQ(m.macaddress(), "mac");
  // The agent version is filled from the member called milestone.
  EXPECT_EQ(m.agentversion(), "v9");
  // Flush, 45 in the packet, is taken as a number of seconds.
  EXPECT_EQ(m.agentreportinterval().seconds(), 45);
  // Sent as " arm64 "; the spaces around it are removed.
  EXPECT_EQ(m.framework(), "arm64");
  // Three hardware members were sent, but hardware_disk is empty and gets no entry, which leaves
  // two.
  EXPECT_EQ(m.hardwareinfo().size(), 2);
  EXPECT_EQ(m.hardwareinfo().at("hardware_cpu"), "i9");
  EXPECT_EQ(m.hardwareinfo().at("hardware_graphics"), "gpu");
  // The host name comes from Devsn in RegisterInfo, not from SysInfo like its neighbours.
  EXPECT_EQ(m.hostname(), "host-1");
  EXPECT_EQ(m.username(), "bob");
  EXPECT_EQ(m.imageversion(), "img-2");

  ASSERT_TRUE(s.has_process());
  ASSERT_EQ(s.process().process_size(), 1);
  const auto& p = s.process().process(0);
  // The repeated field is copied into a vector so that content and order are compared in one go.
  EXPECT_EQ(std::vector<int64_t>(p.pids().begin(), p.pids().end()), (std::vector<int64_t>{7, 8}));
  EXPECT_EQ(p.name(), "n");
  EXPECT_EQ(p.displayname(), "d");
  EXPECT_EQ(p.memoryusedkilobyte(), 100);
  // These percentages, like 2.5 and 3.5, are exact in binary, so comparing floats for equality is
  // reliable here.
  EXPECT_EQ(p.memoryusedpercentage(), 1.5f);
  EXPECT_EQ(p.cpupercentage(), 2.5f);
  EXPECT_EQ(p.corepercentage(), 3.5f);
  EXPECT_EQ(p.hashchecks().at("/a"), "h");

  ASSERT_TRUE(s.has_containers());
  ASSERT_EQ(s.containers().containers().size(), 1);
  // The entry is stored under its key in DockerInfo, not under the Name inside it.
  const auto& c = s.containers().containers().at("key-1");
  EXPECT_EQ(c.image(), "img");
  EXPECT_EQ(c.imagehash(), "sha");
  EXPECT_EQ(c.status(), "up");
  EXPECT_EQ(c.cpupercentage(), 4.5f);
  EXPECT_EQ(c.memorypercentage(), 5.5f);
  EXPECT_EQ(c.memoryusedkilobyte(), 600);
  // Passed on as free text: a word that is no date arrives unchanged.
  EXPECT_EQ(c.created(), "yesterday");

  EXPECT_EQ(s.protectprocesses_size(), 1);
}

// A part with nothing in it is absent, not present and empty, so a receiver can test has_process()
// and has_containers(). The meta part is there even when none of its values were sent.
TEST(CovertClientStatus, EmptyListsLeaveTheirPartsOutAndEmptyHardwareGivesAnEmptyMap) {
  const auto s = covertClientStatus(Decode(R"({"SysInfo": {"hardware_cpu": "", "hardware_bios": ""},
                                               "ProcessInfo": [], "DockerInfo": {}, "ProtectProcesses": []})"));
  EXPECT_TRUE(s.has_meta());
  EXPECT_TRUE(s.meta().hardwareinfo().empty());
  EXPECT_FALSE(s.has_process());
  EXPECT_FALSE(s.has_containers());
  EXPECT_EQ(s.protectprocesses_size(), 0);
}

// One row of the time test. The inputs are kept as text because they are pasted into the JSON as
// number literals; the rest are the expected seconds and nanoseconds of the runtime and of the
// start time.
struct ProcessTimes {
  std::string alive, created;
  int64_t runtime_s;
  int32_t runtime_ns;
  int64_t created_s;
  int32_t created_ns;
};

// Digits after the third decimal are dropped, not rounded: 1.2345 s becomes 1234 ms, that is 1 s
// and 234000000 ns, and 59.9999 stays below 60. A negative runtime has both parts negative, -1 s
// and -234000000 ns. A start of -1.5 is written as -2 s plus 500000000 ns, because a protobuf
// Timestamp counts its nanoseconds forward.
TEST(CovertClientStatus, ProcessRuntimeAndStartAreCutToWholeMilliseconds) {
  const ProcessTimes cases[] = {
      {"1.2345", "1700000000.9876", 1, 234000000, 1700000000, 987000000},
      {"0", "0", 0, 0, 0, 0},
      {"0.0009", "0.0009", 0, 0, 0, 0},
      {"59.9999", "1700000000.0015", 59, 999000000, 1700000000, 1000000},
      {"-1.2345", "-1.5", -1, -234000000, -2, 500000000},  // before the epoch: nanoseconds stay positive
  };
  for (const auto& c : cases) {
    const auto s = covertClientStatus(Decode(R"({"SysInfo": {}, "ProcessInfo": [{"AliveSeconds": )" +
                                             c.alive + R"(, "CreateTime": )" + c.created + "}]}"));
    // Must stop the test on a mismatch, since process(0) may not be read from an empty list.
    ASSERT_EQ(s.process().process_size(), 1);
    const auto& p = s.process().process(0);
    EXPECT_EQ(p.runtime().seconds(), c.runtime_s) << c.alive;
    EXPECT_EQ(p.runtime().nanos(), c.runtime_ns) << c.alive;
    EXPECT_EQ(p.created().seconds(), c.created_s) << c.created;
    EXPECT_EQ(p.created().nanos(), c.created_ns) << c.created;
  }
}

// The alarms are checked by index, so a conversion that reorders them fails even if it keeps them
// all.
TEST(BuildAlarmList, OneAlarmPerCheckResultInOrder) {
  const auto a = BuildAlarmList(Decode(R"({"CheckResult": [{"level": "high", "message": "m1"},
                                                           {"level": "low", "message": "m2"}]})"));
  ASSERT_EQ(a.list_size(), 2);
  EXPECT_EQ(a.list(0).level(), "high");
  EXPECT_EQ(a.list(0).message(), "m1");
  EXPECT_EQ(a.list(1).level(), "low");
  EXPECT_EQ(a.list(1).message(), "m2");
}

// ---- register record -------------------------------------------------------------------------

TEST(BuildRegisterInfo, FromRegistrationAndSysInfo) {
  // RegisterCode and CpuFramework both carry outer spaces, to show that the two are treated
  // differently.
  const auto packet = Decode(R"({
    "RegisterInfo": {"Serial": "S", "RegisterCode": " R ", "Devsn": "H", "Model": "M", "Distro": "D", "Update": "U"},
    "SysInfo": {"CpuFramework": " x86 ", "IP": "1.1.1.1", "kernel_version": "k", "vm_type": "kvm",
                "MacAddress": "mac", "milestone": "v", "username": "alice", "PcModel": "pc", "tav_version": "tv",
                "token": "1700000000.5"}})");
  // The local user status, the client address and the token as a number are separate arguments.
  // The token inside SysInfo is not what sets the login time here; the caller converts it with
  // TokenNumber and passes it in.
  const auto r =
      BuildRegisterInfo(packet, "enabled", "9.9.9.9", constants::TokenNumber("1700000000.5"), nullptr);
  EXPECT_EQ(r.serialno(), "S");
  // The register code keeps its spaces, whereas the framework further down is trimmed.
  EXPECT_EQ(r.registercode(), " R ");
  EXPECT_EQ(r.devsn(), "H");
  EXPECT_EQ(r.model(), "M");
  EXPECT_EQ(r.distro(), "D");
  EXPECT_EQ(r.update(), "U");
  EXPECT_EQ(r.localuserstatus(), "enabled");
  EXPECT_EQ(r.framework(), "x86");
  EXPECT_EQ(r.ipaddress(), "1.1.1.1");
  EXPECT_EQ(r.kernelversion(), "k");
  EXPECT_EQ(r.vmtype(), "kvm");
  EXPECT_EQ(r.macaddress(), "mac");
  // Two versions exist side by side: the client version is milestone, and tavversion is
  // tav_version.
  EXPECT_EQ(r.clientversion(), "v");
  EXPECT_EQ(r.lastloginusername(), "alice");
  EXPECT_EQ(r.pcmodel(), "pc");
  EXPECT_EQ(r.tavversion(), "tv");
  EXPECT_EQ(r.eip(), "9.9.9.9");
  ASSERT_TRUE(r.has_lastlogin());
  EXPECT_EQ(r.lastlogin().seconds(), 1700000000);
  // The half second of 1700000000.5 is exact in a double, so the nanoseconds can be compared
  // exactly.
  EXPECT_EQ(r.lastlogin().nanos(), 500000000);
  // The conversion does not fill in sn; hasChanged leaves that field out of its comparison too.
  EXPECT_EQ(r.sn(), "");
}

// The known record supplies the last user name when the packet has none. Its other values must not
// leak into the new record.
TEST(BuildRegisterInfo, WithoutSysInfoOnlyTheRegistrationAndTheKnownUser) {
  managementpb::RegisterInfo known;
  known.set_lastloginusername("carol");
  // Set so that the empty address expected below proves that the old one is not carried over.
  known.set_ipaddress("old");
  const auto packet = Decode(R"({"RegisterInfo": {"RegisterCode": "R"}})");
  const auto r = BuildRegisterInfo(packet, "", "9.9.9.9", 0, &known);
  EXPECT_EQ(r.registercode(), "R");
  EXPECT_EQ(r.ipaddress(), "");
  EXPECT_EQ(r.eip(), "");  // the client address only goes with SysInfo
  EXPECT_EQ(r.lastloginusername(), "carol");
  EXPECT_FALSE(r.has_lastlogin());

  // A user on the terminal wins over the known one; no known record leaves it empty.
  EXPECT_EQ(BuildRegisterInfo(Decode(R"({"SysInfo": {"username": "dave"}})"), "", "", 0, &known)
                .lastloginusername(),
            "dave");
  EXPECT_EQ(BuildRegisterInfo(Decode(R"({"SysInfo": {}})"), "", "", 0, nullptr).lastloginusername(), "");
}

// The last login is left out, rather than set to zero, when the token gives no usable time.
TEST(BuildRegisterInfo, LastLoginOnlyForAPositiveTokenThatIsATime) {
  const auto packet = Decode(R"({"SysInfo": {}})");
  // Zero and -5 are not positive, and 1e300 seconds is far beyond what a timestamp can hold. The
  // smallest token tried that counts is 1.
  const std::pair<double, bool> cases[] = {
      {0, false}, {-5, false}, {1e300, false}, {1, true}, {1700000000.25, true}};
  for (const auto& [token, present] : cases) {
    EXPECT_EQ(BuildRegisterInfo(packet, "", "", token, nullptr).has_lastlogin(), present) << token;
  }
  // The nanoseconds come from the product with 10^9 (1700000000123456768 in a double) cut toward
  // zero, not from the fraction of the double (which would give 123456716).
  const auto r = BuildRegisterInfo(packet, "", "", 1700000000.123456789, nullptr);
  // Doubles near 1.7 x 10^18 are 256 apart, so the nanoseconds of such a token are only as fine as
  // that step: 123456789 becomes 123456768.
  EXPECT_EQ(r.lastlogin().seconds(), 1700000000);
  EXPECT_EQ(r.lastlogin().nanos(), 123456768);
}

// ---- change detection ------------------------------------------------------------------------

managementpb::RegisterInfo FullRecord() {
  // Gives each field edited in the tests below a value other than the edit's, so that the edit is
  // a real difference. Two calls return equal records, which lets a test alter one and compare it
  // with the other.
  managementpb::RegisterInfo r;
  r.set_serialno("S");
  r.set_registercode("R");
  r.set_devsn("H");
  r.set_model("M");
  r.set_distro("D");
  r.set_framework("F");
  r.set_ipaddress("I");
  r.set_sn("sn");
  r.set_kernelversion("K");
  r.set_vmtype("V");
  r.set_macaddress("MAC");
  // Has a nanosecond part so that a change of a single nanosecond, from 5 to 6, can be tried.
  r.mutable_lastlogin()->set_seconds(1700000000);
  r.mutable_lastlogin()->set_nanos(5);
  r.set_clientversion("CV");
  r.set_lastloginusername("U");
  r.set_localuserstatus("enabled");
  r.set_pcmodel("PC");
  r.set_update("UP");
  r.set_tavversion("TV");
  r.set_eip("E");
  return r;
}

using HasChangedTest = LogCapture;

// A null previous record means there is nothing to compare with: the answer is true at once, and
// neither record is logged.
TEST_F(HasChangedTest, NoPreviousRecordIsAChangeAndLogsNothing) {
  EXPECT_TRUE(hasChanged(nullptr, FullRecord()));
  EXPECT_TRUE(Lines().empty());
}

// A field added to the comparison needs a row here, and one dropped from it makes its row fail.
TEST_F(HasChangedTest, EveryComparedFieldCountsAndSnDoesNot) {
  using Edit = std::function<void(managementpb::RegisterInfo&)>;
  // Each edit alters one field of a full record. The last row turns the host H into h, so the
  // comparison heeds case; removing the last login counts as a change just as moving it does.
  const std::pair<std::string, Edit> changes[] = {
      {"registerCode", [](auto& r) { r.set_registercode("x"); }},
      {"devsn", [](auto& r) { r.set_devsn("x"); }},
      {"model", [](auto& r) { r.set_model("x"); }},
      {"serialNo", [](auto& r) { r.set_serialno("x"); }},
      {"distro", [](auto& r) { r.set_distro("x"); }},
      {"framework", [](auto& r) { r.set_framework("x"); }},
      {"ipaddress", [](auto& r) { r.set_ipaddress("x"); }},
      {"kernelVersion", [](auto& r) { r.set_kernelversion("x"); }},
      {"vmType", [](auto& r) { r.set_vmtype("x"); }},
      {"macAddress", [](auto& r) { r.set_macaddress("x"); }},
      {"clientVersion", [](auto& r) { r.set_clientversion("x"); }},
      {"lastLogin nanos", [](auto& r) { r.mutable_lastlogin()->set_nanos(6); }},
      {"lastLogin absent", [](auto& r) { r.clear_lastlogin(); }},
      {"lastLoginUsername", [](auto& r) { r.set_lastloginusername("x"); }},
      {"localUserStatus", [](auto& r) { r.set_localuserstatus("disabled"); }},
      {"pcmodel", [](auto& r) { r.set_pcmodel("x"); }},
      {"tavVersion", [](auto& r) { r.set_tavversion("x"); }},
      {"update", [](auto& r) { r.set_update("x"); }},
      {"eip", [](auto& r) { r.set_eip("x"); }},
      {"case only", [](auto& r) { r.set_devsn("h"); }},
  };
  const auto previous = FullRecord();
  for (const auto& [name, edit] : changes) {
    // Starts from a fresh record each round; otherwise an earlier edit would make the later ones
    // pass without being noticed themselves.
    auto current = FullRecord();
    edit(current);
    EXPECT_TRUE(hasChanged(&previous, current)) << name;
  }

  // A record that differs in sn alone counts as unchanged.
  auto same = FullRecord();
  same.set_sn("another");
  EXPECT_FALSE(hasChanged(&previous, same));

  // A last login missing on both sides is no difference.
  managementpb::RegisterInfo no_login_a, no_login_b;
  EXPECT_FALSE(hasChanged(&no_login_a, no_login_b));
}

// Both records are logged when an earlier one is given: the previous one first, the current one
// second, and nothing besides.
TEST_F(HasChangedTest, LogsBothRecordsWhenThereIsAPreviousOne) {
  auto previous = FullRecord();
  auto current = FullRecord();
  current.set_devsn("new-host");
  // The answer is ignored here; the call is made for its log lines.
  hasChanged(&previous, current);
  const auto lines = Lines();
  ASSERT_EQ(lines.size(), 2u);
  EXPECT_NE(lines[0].find("prev from redis:"), std::string::npos) << lines[0];
  EXPECT_NE(lines[0].find("devsn: \"H\""), std::string::npos) << lines[0];
  EXPECT_NE(lines[1].find("now from client:"), std::string::npos) << lines[1];
  EXPECT_NE(lines[1].find("new-host"), std::string::npos) << lines[1];
}

// A null pointer stands for a missing time. Two missing times are equal, one missing is a change,
// and 10 s 1 ns differs from 10 s 2 ns. The equal pair are separate objects, so it is values and
// not addresses that are compared.
TEST(TimeChanged, AbsenceAndNanosecondPrecision) {
  google::protobuf::Timestamp a, b, c;
  a.set_seconds(10);
  a.set_nanos(1);
  b.set_seconds(10);
  b.set_nanos(1);
  c.set_seconds(10);
  c.set_nanos(2);
  EXPECT_FALSE(timeChanged(nullptr, nullptr));
  EXPECT_TRUE(timeChanged(&a, nullptr));
  EXPECT_TRUE(timeChanged(nullptr, &a));
  EXPECT_FALSE(timeChanged(&a, &b));
  EXPECT_TRUE(timeChanged(&a, &c));
}

// ---- message answers -------------------------------------------------------------------------

TEST(ConvertMessageResponses, StatusSignExtendsAndTheMapKeyAsUuid) {
  // The three entries cover a failure with extra members, a success whose extra members are zero
  // or empty, and a status too large for 32 bits: 4294967298 is 2^32 + 2, so 2 remains.
  const auto packet = Decode(R"({"MessageResponse": {
    "u-fail": {"type": "t", "message": "m", "status": -1, "uuid": "ignored", "error": "e", "name": "f.txt",
               "zentao_url": "http://z/1", "bug_id": 42},
    "u-ok": {"status": 0, "bug_id": 0, "zentao_url": ""},
    "u-big": {"status": 4294967298}}})");
  const auto out = convertMessageResponses(packet.MessageResponse);
  ASSERT_EQ(out.size(), 3u);

  const auto& fail = out.at("u-fail");
  EXPECT_EQ(fail.type(), "t");
  EXPECT_EQ(fail.message(), "m");
  // The outcome is a coarse reading of the status, -1 being a failure and 0 a success; rawstatus
  // keeps the number itself beside it.
  EXPECT_EQ(fail.status(), managementpb::MessageRespond::Failure);
  EXPECT_EQ(fail.rawstatus(), -1);
  // The map key is used; the uuid inside the entry, "ignored", is not.
  EXPECT_EQ(fail.uuid(), "u-fail");
  EXPECT_EQ(fail.error(), "e");
  EXPECT_EQ(fail.filename(), "f.txt");
  // The extra members go into a text map, so the bug number 42 becomes "42".
  EXPECT_EQ(fail.extends().size(), 2u);
  EXPECT_EQ(fail.extends().at("bug_id"), "42");
  EXPECT_EQ(fail.extends().at("zentao_url"), "http://z/1");

  const auto& ok = out.at("u-ok");
  EXPECT_EQ(ok.status(), managementpb::MessageRespond::Success);
  EXPECT_EQ(ok.rawstatus(), 0);
  // A bug number of 0 and an empty address count as not given and get no entry.
  EXPECT_TRUE(ok.extends().empty());

  // The raw status is the low 32 bits of what the terminal sent.
  EXPECT_EQ(out.at("u-big").rawstatus(), 2);
}

// ---- command result --------------------------------------------------------------------------

struct CommandCase {
  std::string name;
  std::string command_status;  // the "CommandStatus" object
  // False means that the conversion returns no request at all; status and key are then not
  // compared.
  bool reported;
  managementpb::ReportCommandRespondRequest::CommandStatus status;
  // Empty when the key sent was not a text.
  std::string key;
  std::string log;  // a text the error log must hold; empty: no error line
};

using ConvertCommandStatusTest = LogCapture;

// A status is first brought to an integer. A number is cut, so 2.9 counts as 2 and 0.9 as 0; a
// text must be a whole integer, so "+1" is read and "2.5" is not. Then 2 is a success, 1 a
// failure, 0 or unreadable gives no request, and other values are reported as Unknown with an
// error line.
TEST_F(ConvertCommandStatusTest, OutcomeAndKey) {
  using Req = managementpb::ReportCommandRespondRequest;
  // A key of the wrong kind does not hold back the report: it is logged and sent empty. The key 42
  // is logged as a float64 because numbers in free-form members are held as doubles. For 1e300
  // just the start of the log line is checked, not the integer it turned into.
  const CommandCase cases[] = {
      {"number 2", R"({"status": 2, "key": "k"})", true, Req::Success, "k", ""},
      {"text 2", R"({"status": "2", "key": "k"})", true, Req::Success, "k", ""},
      {"number 2.9", R"({"status": 2.9, "key": "k"})", true, Req::Success, "k", ""},
      {"number 1", R"({"status": 1, "key": "k"})", true, Req::Failure, "k", ""},
      {"text +1", R"({"status": "+1", "key": "k"})", true, Req::Failure, "k", ""},
      {"number 3", R"({"status": 3, "key": "k"})", true, Req::Unknown, "k", "unknown the command status 3"},
      {"text -1", R"({"status": "-1", "key": "k"})", true, Req::Unknown, "k",
       "unknown the command status -1"},
      {"text x", R"({"status": "x", "key": "k"})", false, Req::Unknown, "", ""},
      {"text 2.5", R"({"status": "2.5", "key": "k"})", false, Req::Unknown, "", ""},
      {"zero", R"({"status": 0, "key": "k"})", false, Req::Unknown, "", ""},
      {"0.9", R"({"status": 0.9, "key": "k"})", false, Req::Unknown, "", ""},
      {"no status", R"({"key": "k"})", false, Req::Unknown, "", ""},
      {"null status", R"({"status": null, "key": "k"})", false, Req::Unknown, "", ""},
      {"true", R"({"status": true, "key": "k"})", false, Req::Unknown, "",
       "CommandStatus.Status is true can't string or int64"},
      {"object", R"({"status": {"a": 1}, "key": "k"})", false, Req::Unknown, "",
       "CommandStatus.Status is map[a:1] can't string or int64"},
      {"huge", R"({"status": 1e300, "key": "k"})", true, Req::Unknown, "k", "unknown the command status"},
      {"key 42", R"({"status": 2, "key": 42})", true, Req::Success, "", "command key 42 float64 unknown"},
      {"no key", R"({"status": 2})", true, Req::Success, "", "command key <nil> <nil> unknown"},
      {"key list", R"({"status": 2, "key": ["a", 1.5]})", true, Req::Success, "",
       "command key [a 1.5] []interface {} unknown"},
  };
  for (const auto& c : cases) {
    // Needed before each case, since a row with an empty log text demands that no line was written
    // at all.
    Clear();
    const auto packet = Decode(R"({"CommandStatus": )" + c.command_status + "}");
    ASSERT_TRUE(packet.CommandStatus) << c.name;
    const auto req = convertCommandStatus(*packet.CommandStatus);
    // Ends the test at the first row that differs, so the rows after it are not tried.
    ASSERT_EQ(req.has_value(), c.reported) << c.name;
    if (req) {
      EXPECT_EQ(req->status(), c.status) << c.name;
      EXPECT_EQ(req->commandkey(), c.key) << c.name;
      EXPECT_FALSE(req->has_upgrade()) << c.name;
    }
    if (c.log.empty()) {
      EXPECT_TRUE(Lines().empty()) << c.name << ": " << Logged();
    } else {
      EXPECT_NE(Logged().find(c.log), std::string::npos) << c.name << ": " << Logged();
    }
  }
}

TEST_F(ConvertCommandStatusTest, UpgradeMembers) {
  const auto packet = Decode(R"({"CommandStatus": {"status": 2, "key": "k", "upgrade": {
    "status": "done", "changes": {"z": [1, 2.5, null], "a": "<b>", "m": {"y": true, "x": 1e21}},
    "error": "", "extra": [1, "y", null]}}})");
  const auto req = convertCommandStatus(*packet.CommandStatus);
  ASSERT_TRUE(req);
  ASSERT_TRUE(req->has_upgrade());
  EXPECT_EQ(req->upgrade().status(), "done");
  EXPECT_EQ(req->upgrade().changes(), R"({"a":"\u003cb\u003e","m":{"x":1e+21,"y":true},"z":[1,2.5,null]})");
  EXPECT_EQ(req->upgrade().error(), "");
  EXPECT_NE(Logged().find(R"(unknown field extra with value []interface {}{1, "y", interface {}(nil)})"),
            std::string::npos)
      << Logged();
}

// Status and error must be texts; the wrong kinds are logged with value and type and left empty.
// The upgrade itself stays in the request, and so does the outcome, here a failure from the text
// "1".
TEST_F(ConvertCommandStatusTest, UpgradeMembersOfTheWrongKindAreLoggedAndLeftEmpty) {
  const auto packet = Decode(R"({"CommandStatus": {"status": "1", "key": "k", "upgrade": {
    "status": 5, "error": {"code": 1}, "changes": null}}})");
  const auto req = convertCommandStatus(*packet.CommandStatus);
  ASSERT_TRUE(req);
  EXPECT_EQ(req->status(), managementpb::ReportCommandRespondRequest::Failure);
  ASSERT_TRUE(req->has_upgrade());
  EXPECT_EQ(req->upgrade().status(), "");
  EXPECT_EQ(req->upgrade().error(), "");
  // Changes may be of any kind, as they are encoded again: a null becomes the four-letter text
  // null.
  EXPECT_EQ(req->upgrade().changes(), "null");
  const auto logged = Logged();
  EXPECT_NE(logged.find("upgrade status 5 float64 can't assert string"), std::string::npos) << logged;
  EXPECT_NE(logged.find("upgrade error map[code:1] map[string]interface {} can't assert string"),
            std::string::npos)
      << logged;
}

// Only the upgrade is dropped; the request with its status is still made.
TEST_F(ConvertCommandStatusTest, AnUpgradeThatIsNotAnObjectIsLoggedAndLeftOut) {
  const std::pair<std::string, std::string> cases[] = {
      {R"("x")", R"(command upgrade "x" unknown)"},
      {R"(12.5)", "command upgrade 12.5 unknown"},
      {R"([1])", "command upgrade []interface {}{1} unknown"},
  };
  for (const auto& [upgrade, log] : cases) {
    // Without this, a line from an earlier row could satisfy the search below.
    Clear();
    const auto packet = Decode(R"({"CommandStatus": {"status": 2, "key": "k", "upgrade": )" + upgrade + "}}");
    const auto req = convertCommandStatus(*packet.CommandStatus);
    ASSERT_TRUE(req) << upgrade;
    EXPECT_FALSE(req->has_upgrade()) << upgrade;
    EXPECT_NE(Logged().find(log), std::string::npos) << Logged();
  }
}

// Numbers are written out in full from 0.0001 up to below 10^21 and with an exponent outside that
// range. The exponent has a sign and at least two digits, hence 1e-05 for 0.00001.
TEST(ValueText, NumbersAsTheLogsShowThem) {
  const std::pair<double, std::string> cases[] = {
      {42, "42"},
      {2.5, "2.5"},
      {-0.0001, "-0.0001"},
      {0.00001, "1e-05"},
      {1e20, "100000000000000000000"},
      {1e21, "1e+21"},
      {1.5e300, "1.5e+300"},
  };
  for (const auto& [x, want] : cases) {
    // Holds a double even for 42, so the text "42" shows that whole doubles get no decimal point.
    const boost::json::value v = x;
    EXPECT_EQ(ValueText(&v), want) << x;
  }
  const boost::json::value s = "a\"b\n";
  EXPECT_EQ(ValueText(&s), "a\"b\n");
  // Unlike ValueText, which gives a text as it is, this form adds quotes and escapes the quote and
  // the line break inside.
  EXPECT_EQ(ValueGoSyntax(&s), R"("a\"b\n")");
}

}  // namespace
}  // namespace tav::logic
