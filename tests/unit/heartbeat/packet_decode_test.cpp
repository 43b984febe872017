/*
 * Checks how heartbeat JSON is decoded into a HeartbeatPacket, and how the token text becomes a
 * number. DecodeHeartbeatPacket returns either a whole packet or an error whose text the tests
 * compare, so a single misfit value leaves no packet at all. After one realistic packet, the tests
 * take the rules one by one: key matching, repeated members, null, wrong types, broken JSON,
 * number precision, text encoding and nesting depth. TokenNumber is a separate step, because the
 * decoder leaves the token as text.
 */
#include <gtest/gtest.h>

#include <charconv>
#include <cstring>
#include <string>

#include "constants/heartbeat_packet.h"

namespace tav::constants {
namespace {

// Holds a bit of everything, including an unknown member with nested values that must be skipped.
// Some known members are missing on purpose, to check their zero values. The second process id is
// 2^53 + 1, which a double cannot hold, so reading ids by way of a double would change it.
constexpr std::string_view kPacket = R"({
  "RegisterInfo": {"Serial": "SN-1", "RegisterCode": " DEV-1 ", "Devsn": "host-1", "Model": "M1",
                   "Distro": "Debian", "Update": "ok"},
  "SysInfo": {"load": "0.5 0.4 0.3", "CpuFramework": " x86_64 ", "CpuUser": 12.3, "CpuSys": 1.5,
              "CpuIdle": 80, "CpuWait": 0.25, "DiskTotal": 512000.5, "MemTotal": 16384,
              "TotalBytesReceived": 123456789012, "IP": "10.0.0.7", "MacAddress": "aa:bb",
              "Flush": 30, "milestone": "3.2.1", "hardware_cpu": "i7", "username": "alice",
              "token": "1700000000.5", "kernel_version": "6.1", "PcModel": "T14",
              "file_monitor_version": "fm-2", "file_protect_version": "fp-3", "ImageVersion": "img"},
  "CommandStatus": {"status": "2", "key": "cmd-9", "upgrade": {"status": "done", "changes": {"b": [1, 2]}}},
  "ProcessInfo": [{"Pids": [1, 9007199254740993], "CorePercentage": 1.5, "CreateTime": 1700000000.9876,
                   "AliveSeconds": 1.2345, "Name": "sshd", "DisplayName": "SSH", "HashCheck": {"/bin/x": "abc"}},
                  {"Name": "cron"}],
  "ProtectProcesses": ["a", "b"],
  "DockerInfo": {"k1": {"Name": "web", "Image": "nginx", "CpuPercent": 2.5, "MemUsed": 1024}},
  "CheckResult": [{"level": "high", "message": "disk full"}],
  "MessageResponse": {"u-1": {"type": "file", "status": -1, "uuid": "other", "bug_id": 7}},
  "Unknown": {"deep": [1, 2, {"x": null}]}
})";

TEST(HeartbeatPacketDecode, ReadsEveryPartOfARealisticPacket) {
  auto p = DecodeHeartbeatPacket(kPacket);
  ASSERT_TRUE(p) << p.error().Text();
  EXPECT_EQ(p->RegisterInfo.Serial, "SN-1");
  EXPECT_EQ(p->RegisterInfo.RegisterCode, " DEV-1 ");  // kept as sent
  EXPECT_EQ(p->RegisterInfo.Devsn, "host-1");
  EXPECT_EQ(p->RegisterInfo.Update, "ok");

  // SysInfo may be absent, so its presence is asserted before it is dereferenced.
  ASSERT_TRUE(p->SysInfo);
  const auto& s = *p->SysInfo;
  EXPECT_EQ(s.CpuFramework, " x86_64 ");
  EXPECT_EQ(s.CpuUser, 12.3f);
  EXPECT_EQ(s.CpuIdle, 80.0f);
  EXPECT_EQ(s.DiskTotal, 512000.5f);
  // A float cannot hold this number exactly, as neighbouring floats are 8192 apart at this size.
  // The expected literal is rounded in the same way, so the two still compare equal.
  EXPECT_EQ(s.TotalBytesReceived, 123456789012.0f);
  EXPECT_EQ(s.CpuWait, 0.25f);
  EXPECT_EQ(s.DiskFree, 0.0f);  // absent
  EXPECT_EQ(s.Flush, 30);
  // Kept as text here; TokenNumber reads it later.
  EXPECT_EQ(s.token, "1700000000.5");
  EXPECT_EQ(s.hardware_cpu, "i7");
  EXPECT_EQ(s.hardware_disk, "");
  EXPECT_EQ(s.file_protect_version, "fp-3");
  EXPECT_EQ(s.ImageVersion, "img");

  ASSERT_TRUE(p->CommandStatus);
  ASSERT_TRUE(p->CommandStatus->status);
  // The members of CommandStatus are free-form and keep the kind they were sent as, so the text
  // "2" does not become a number.
  EXPECT_EQ(*p->CommandStatus->status, boost::json::value("2"));
  ASSERT_TRUE(p->CommandStatus->upgrade);
  // Numbers in free-form members are held as doubles, hence the comparison with 2.0 rather than
  // with an integer.
  EXPECT_EQ(p->CommandStatus->upgrade->at("changes").at("b").at(1), boost::json::value(2.0));

  ASSERT_EQ(p->ProcessInfo.size(), 2u);
  const auto& proc = p->ProcessInfo[0];
  EXPECT_EQ(proc.Pids, (std::vector<int64_t>{1, 9007199254740993}));  // beyond 2^53, exact
  // The start time is a double, unlike the other fractions of a process, because a float could not
  // tell seconds apart at this size.
  EXPECT_EQ(proc.CreateTime, 1700000000.9876);
  EXPECT_EQ(proc.AliveSeconds, 1.2345f);
  EXPECT_EQ(proc.HashCheck, (std::map<std::string, std::string>{{"/bin/x", "abc"}}));
  EXPECT_EQ(p->ProcessInfo[1].Name, "cron");
  // Members that a list entry does not mention have zero values; nothing carries over from the
  // entry before it.
  EXPECT_TRUE(p->ProcessInfo[1].Pids.empty());

  EXPECT_EQ(p->ProtectProcesses, (std::vector<std::string>{"a", "b"}));
  ASSERT_EQ(p->DockerInfo.count("k1"), 1u);
  EXPECT_EQ(p->DockerInfo.at("k1").Image, "nginx");
  EXPECT_EQ(p->DockerInfo.at("k1").MemUsed, 1024.0f);
  ASSERT_EQ(p->CheckResult.size(), 1u);
  EXPECT_EQ(p->CheckResult[0].message, "disk full");
  ASSERT_EQ(p->MessageResponse.count("u-1"), 1u);
  EXPECT_EQ(p->MessageResponse.at("u-1").status, -1);
  // The decoder keeps the uuid as sent, even though it differs from the map key;
  // convertMessageResponses is what prefers the key.
  EXPECT_EQ(p->MessageResponse.at("u-1").uuid, "other");
  EXPECT_EQ(p->MessageResponse.at("u-1").bug_id, 7);
}

TEST(HeartbeatPacketDecode, EmptyAndNullDocuments) {
  // A document that is just null decodes like an empty object, and blanks around or inside the
  // object do not matter.
  for (std::string_view text : {"{}", "null", " { } "}) {
    auto p = DecodeHeartbeatPacket(text);
    ASSERT_TRUE(p) << text;
    EXPECT_FALSE(p->SysInfo) << text;
    EXPECT_FALSE(p->CommandStatus) << text;
    EXPECT_TRUE(p->RegisterInfo.RegisterCode.empty()) << text;
  }
  // An empty SysInfo object is present, with zero values.
  auto p = DecodeHeartbeatPacket(R"({"SysInfo": {}})");
  ASSERT_TRUE(p);
  // Present but empty has to stay distinct from absent, because BuildRegisterInfo uses the client
  // address only when SysInfo is there.
  ASSERT_TRUE(p->SysInfo);
  EXPECT_EQ(p->SysInfo->Flush, 0);
}

// One document and the register code it must decode to.
struct KeyCase {
  std::string json;
  std::string register_code;
};

TEST(HeartbeatPacketDecode, KeysMatchWithoutRegardToCaseAndTheLastOccurrenceWins) {
  // An exact spelling has no priority: "RegisterCode" followed by "registercode" gives the second
  // value, and the reverse order gives the other. Case is all that may differ, so "Register_Code"
  // and "RegisterCod" are unknown members. A later null leaves the text already set.
  const KeyCase cases[] = {
      {R"({"RegisterInfo": {"RegisterCode": "a"}})", "a"},
      {R"({"registerinfo": {"registercode": "a"}})", "a"},
      {R"({"REGISTERINFO": {"REGISTERCODE": "a"}})", "a"},
      {R"({"RegisterInfo": {"RegisterCode": "a", "registercode": "b"}})", "b"},
      {R"({"RegisterInfo": {"registercode": "b", "RegisterCode": "a"}})", "a"},
      {R"({"RegisterInfo": {"RegisterCode": "a", "registerCODE": "b", "RegisterCode": "c"}})", "c"},
      // A repeated record adds to what the first one set.
      {R"({"RegisterInfo": {"RegisterCode": "a"}, "registerInfo": {"Serial": "s"}})", "a"},
      {R"({"RegisterInfo": {"RegisterCode": "a", "Register_Code": "x", "RegisterCod": "y"}})", "a"},
      {R"({"RegisterInfo": {"RegisterCode": "a", "RegisterCode": null}})", "a"},
  };
  for (const auto& c : cases) {
    auto p = DecodeHeartbeatPacket(c.json);
    ASSERT_TRUE(p) << c.json << ": " << p.error().Text();
    EXPECT_EQ(p->RegisterInfo.RegisterCode, c.register_code) << c.json;
  }
}

// One document and the full error text it must produce, compared word for word.
struct MisfitCase {
  std::string json;
  std::string error;
};

// The path in the error uses the declared names, so "cpuuser" is reported as CpuUser, and it
// leaves out list positions and map keys, as in ProcessInfo.Pids.
TEST(HeartbeatPacketDecode, AValueOfTheWrongTypeFailsTheWholePacket) {
  // An integer must be written as one: 30.0 and 1e2 fail although their values are whole, and
  // 9223372036854775808 is one above the largest int64. 1e39 is too large for a float and 1e400
  // for a double. A number is quoted in the error exactly as it was sent.
  const MisfitCase cases[] = {
      {R"({"SysInfo": {"Flush": "30"}})",
       "json: cannot unmarshal string into field SysInfo.Flush of type int64"},
      {R"({"SysInfo": {"Flush": 30.0}})",
       "json: cannot unmarshal number 30.0 into field SysInfo.Flush of type int64"},
      {R"({"SysInfo": {"Flush": 1e2}})",
       "json: cannot unmarshal number 1e2 into field SysInfo.Flush of type int64"},
      {R"({"SysInfo": {"Flush": 9223372036854775808}})",
       "json: cannot unmarshal number 9223372036854775808 into field SysInfo.Flush of type int64"},
      {R"({"sysinfo": {"cpuuser": "1"}})",
       "json: cannot unmarshal string into field SysInfo.CpuUser of type float32"},
      {R"({"SysInfo": {"CpuUser": 1e39}})",
       "json: cannot unmarshal number 1e39 into field SysInfo.CpuUser of type float32"},
      {R"({"SysInfo": {"token": 1700000000}})",
       "json: cannot unmarshal number 1700000000 into field SysInfo.token of type string"},
      {R"({"RegisterInfo": {"Serial": true}})",
       "json: cannot unmarshal bool into field RegisterInfo.Serial of type string"},
      {R"({"SysInfo": []})",
       "json: cannot unmarshal array into field SysInfo of type constants.ClientSystemInfo"},
      {R"({"RegisterInfo": "x"})",
       "json: cannot unmarshal string into field RegisterInfo of type constants.ClientRegisterInfo"},
      {R"({"ProcessInfo": [{"Pids": [1, "2"]}]})",
       "json: cannot unmarshal string into field ProcessInfo.Pids of type int64"},
      {R"({"ProcessInfo": {}})",
       "json: cannot unmarshal object into field ProcessInfo of type []constants.ClientProcessInfo"},
      {R"({"ProcessInfo": [{"HashCheck": {"/bin/x": 1}}]})",
       "json: cannot unmarshal number 1 into field ProcessInfo.HashCheck of type string"},
      {R"({"ProtectProcesses": "x"})",
       "json: cannot unmarshal string into field ProtectProcesses of type []string"},
      {R"({"DockerInfo": []})",
       "json: cannot unmarshal array into field DockerInfo of type map[string]constants.ClientDockerInfo"},
      {R"({"MessageResponse": {"u": {"status": "1"}}})",
       "json: cannot unmarshal string into field MessageResponse.status of type int"},
      {R"({"CommandStatus": {"status": 1e400}})",
       "json: cannot unmarshal number 1e400 into field CommandStatus.status of type float64"},
      {R"([])", "json: cannot unmarshal array into value of type constants.HeartbeatPacket"},
  };
  for (const auto& c : cases) {
    auto p = DecodeHeartbeatPacket(c.json);
    // Asserted first because the next line reads the error, which exists only on failure.
    ASSERT_FALSE(p) << c.json;
    EXPECT_EQ(p.error().Text(), c.error) << c.json;
  }
}

TEST(HeartbeatPacketDecode, MalformedJsonFailsWithTheParsersText) {
  // Covers no text at all, input that breaks off, text after a complete document, a comma before
  // the closing brace, and input that is not JSON.
  for (std::string_view text : {"", "{", R"({"SysInfo": })", "{} x", R"({"a": 1,})", "data=xyz"}) {
    auto p = DecodeHeartbeatPacket(text);
    ASSERT_FALSE(p) << text;
    // True only if the text begins with the prefix; the rest is the parser's wording and is not
    // pinned down.
    EXPECT_EQ(p.error().Text().rfind("json: ", 0), 0u) << p.error().Text();
    // The prefix is 6 characters long, so some explanation must follow it.
    EXPECT_GT(p.error().Text().size(), 6u);
  }
}

TEST(HeartbeatPacketDecode, NullClearsRecordsListsAndAnyValuesButNotScalars) {
  // The second "sysinfo" is merged into the first: its nulls leave Flush at 30 and the address in
  // place, while MemUsed is added. A null in a free-form member leaves it unset, and a null for
  // the process list empties what the first one filled.
  auto p = DecodeHeartbeatPacket(R"({
    "SysInfo": {"Flush": 30, "IP": "1.2.3.4"}, "sysinfo": {"Flush": null, "IP": null, "MemUsed": 5},
    "CommandStatus": {"status": null, "key": "k"},
    "ProcessInfo": [{"Name": "x"}], "processinfo": null,
    "DockerInfo": {"a": null}})");
  ASSERT_TRUE(p) << p.error().Text();
  ASSERT_TRUE(p->SysInfo);
  EXPECT_EQ(p->SysInfo->Flush, 30);
  EXPECT_EQ(p->SysInfo->IP, "1.2.3.4");
  EXPECT_EQ(p->SysInfo->MemUsed, 5.0f);
  ASSERT_TRUE(p->CommandStatus);
  EXPECT_FALSE(p->CommandStatus->status);
  EXPECT_TRUE(p->CommandStatus->key);
  // A member never sent looks the same as one sent as null.
  EXPECT_FALSE(p->CommandStatus->upgrade);
  EXPECT_TRUE(p->ProcessInfo.empty());
  ASSERT_EQ(p->DockerInfo.count("a"), 1u);  // a null entry is an entry with zero values
  EXPECT_EQ(p->DockerInfo.at("a").Image, "");

  // Null for the whole record removes it, together with what an earlier occurrence had set.
  auto q = DecodeHeartbeatPacket(R"({"SysInfo": {"IP": "x"}, "SysInfo": null})");
  ASSERT_TRUE(q);
  EXPECT_FALSE(q->SysInfo);
}

TEST(HeartbeatPacketDecode, NumbersAreReadFromTheirDecimalText) {
  // Just above the midpoint between 1 and the next float: read straight to single precision it
  // rounds up; read to double first it would land on the midpoint and round down to 1.
  auto p = DecodeHeartbeatPacket(
      R"({"SysInfo": {"CpuUser": 1.000000059604644775390626, "CpuSys": 1e-50, "CpuIdle": -0.0,
          "MemFree": 3.4028235e38}})");
  ASSERT_TRUE(p) << p.error().Text();
  EXPECT_EQ(p->SysInfo->CpuUser, 1.00000012f);
  EXPECT_EQ(p->SysInfo->CpuSys, 0.0f);  // too small to tell from zero
  // The largest finite float is still accepted, whereas 1e39 fails the packet in the test of wrong
  // types.
  EXPECT_EQ(p->SysInfo->MemFree, 3.4028235e38f);

  // Seventeen-digit values of free-form members keep their exact double.
  for (const char* literal : {"5.409760742964738e+124", "1.3927926388013963e-143", "0.30000000000000004"}) {
    auto q = DecodeHeartbeatPacket(std::string(R"({"CommandStatus": {"status": )") + literal + "}}");
    ASSERT_TRUE(q) << literal;
    double want = 0;
    // Reads the same characters with the standard library, which gives the nearest double, as the
    // value to expect.
    std::from_chars(literal, literal + std::strlen(literal), want);
    // Must hold before get_double(), which may be called only on a value that is a double.
    ASSERT_TRUE(q->CommandStatus->status->is_double());
    // Compared without tolerance, so an error in the very last bit is caught.
    EXPECT_EQ(q->CommandStatus->status->get_double(), want) << literal;
  }
}

TEST(HeartbeatPacketDecode, TextsAreValidUtf8AfterDecoding) {
  // The lone byte 0xff is not valid UTF-8 and is replaced by U+FFFD, the bytes EF BF BD. The
  // accented letter arrives once as raw bytes and once as an escape, and both end up as C3 A9.
  auto p = DecodeHeartbeatPacket("{\"RegisterInfo\": {\"Devsn\": \"a\xff\xc3\xa9\\u00e9\\n\"}}");
  ASSERT_TRUE(p) << p.error().Text();
  EXPECT_EQ(p->RegisterInfo.Devsn, "a\xEF\xBF\xBD\xC3\xA9\xC3\xA9\n");
}

TEST(HeartbeatPacketDecode, DeepNestingIsRefusedNotACrash) {
  std::string deep = R"({"CommandStatus": {"changes": )";
  // The brackets are never closed, so the document is malformed anyway. What matters is that the
  // call returns an error instead of using up the stack.
  deep += std::string(100000, '[');
  auto p = DecodeHeartbeatPacket(deep);
  EXPECT_FALSE(p);
}

TEST(TokenNumber, ReadsDecimalTextAndCountsAnythingElseAsZero) {
  // The whole text must be a decimal number: a leading blank or trailing letters give zero, and so
  // do NaN and inf. One plus sign is allowed, but "+-5" is not a number. Negative values come
  // through as they are; BuildRegisterInfo sets no last login for them, nor for zero.
  const std::pair<std::string, double> cases[] = {
      {"1700000000.5", 1700000000.5},
      {"1700000000", 1700000000.0},
      {"+5", 5.0},
      {"1e3", 1000.0},
      {"-2", -2.0},
      {"", 0.0},
      {"abc", 0.0},
      {"12abc", 0.0},
      {" 5", 0.0},
      {"NaN", 0.0},
      {"inf", 0.0},
      {"+-5", 0.0},
  };
  for (const auto& [text, want] : cases) EXPECT_EQ(TokenNumber(text), want) << text;
}

}  // namespace
}  // namespace tav::constants
