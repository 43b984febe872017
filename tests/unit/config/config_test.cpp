// Loading the gateway's configuration file.
#include "config/config.h"

#include <gtest/gtest.h>

#include <chrono>
#include <cstdlib>
#include <fstream>
#include <string>
#include <vector>

#include "config/schema.h"

namespace tav::config {
namespace {

using namespace std::chrono_literals;

// Writes configuration texts to temporary files, loads them with LoadConfig and checks the
// resulting record or the exact error. LoadYaml joins the two steps, and kMinimal is the valid
// text that most variations are built from by appending, replacing or removing lines. Whole
// records are compared through the text of their encoded trees, so a difference in any encoded key
// shows. Further tests cover the configurations derived for the database and the identity service,
// the load-shedding decision and the report of unknown keys. One test also loads the sample files
// of the source tree and needs TAV_SOURCE_DIR to be set.
std::string WriteFile(const std::string& name, const std::string& text) {
  std::string path = testing::TempDir() + "/" + name;
  // The stream is a temporary, so the text is written and the file closed before the path is
  // handed on.
  std::ofstream(path) << text;
  return path;
}

// Calls without a name reuse one file and overwrite the previous text. A test that passes a name
// does so to choose the extension or to keep several files side by side.
errors::Result<Config> LoadYaml(const std::string& text, const std::string& name = "config_test.yaml") {
  return LoadConfig(WriteFile(name, text));
}

// The smallest file the gateway accepts.
constexpr const char* kMinimal = R"(Name: tavservice
Port: 8888
ManagementRpc:
  Endpoints: [127.0.0.1:9001]
MonitorRpc:
  Target: dns:///127.0.0.1:9002
database-config:
  database: tav
  username: tav
  password: secret
)";

// The same settings as kMinimal, set by hand on default records. A key added to one has to be
// added to the other, or the comparison of defaults below fails.
Config MinimalRecord() {
  Config c;
  c.Name = "tavservice";
  c.Port = 8888;
  c.ManagementRpc.Endpoints = {"127.0.0.1:9001"};
  c.MonitorRpc.Target = "dns:///127.0.0.1:9002";
  c.DatabaseConf.Database = "tav";
  c.DatabaseConf.Username = "tav";
  c.DatabaseConf.Password = "secret";
  return c;
}

// The declared defaults and the records' member initialisers are written in two places; a file
// that leaves every optional key out must give exactly the default-constructed records.
TEST(LoadConfig, DeclaredDefaultsEqualTheRecordDefaults) {
  auto c = LoadYaml(kMinimal);
  ASSERT_TRUE(c) << c.error().Text();
  // Comparing the dumped texts covers every encoded key at once, and a failure prints both sides
  // in full.
  EXPECT_EQ(conf::Encode(*c).Dump(), conf::Encode(MinimalRecord()).Dump());
}

TEST(LoadConfig, DefaultsOfTheDescription) {
  auto c = LoadYaml(kMinimal);
  ASSERT_TRUE(c) << c.error().Text();
  EXPECT_EQ(c->Mode, "pro");
  EXPECT_EQ(c->Host, "0.0.0.0");
  EXPECT_EQ(c->Log.Mode, "console");
  EXPECT_EQ(c->Log.Encoding, "json");
  EXPECT_EQ(c->Log.Path, "logs");
  EXPECT_EQ(c->Log.Level, "info");
  EXPECT_EQ(c->Log.Rotation, "daily");
  EXPECT_EQ(c->Log.StackCooldownMillis, 100);
  EXPECT_EQ(c->Timeout, 3000);
  EXPECT_EQ(c->MaxBytes, 1048576);
  EXPECT_EQ(c->BlockingThreads, 32);
  EXPECT_EQ(c->ShutdownWaitTime, 5500ms);
  // kMinimal has no Redis block, so these values show that defaults reach into a block that was
  // left out.
  EXPECT_EQ(c->Redis.Host, "127.0.0.1:6379");
  EXPECT_EQ(c->Redis.Timeout, 5s);
  EXPECT_EQ(c->Redis.PoolSize, 2);
  // The block is given in kMinimal but without this key, so here the default fills a gap inside a
  // present block.
  EXPECT_EQ(c->ManagementRpc.Timeout, 2000);
  EXPECT_EQ(c->ZelApi.Address, "127.0.0.1:8080");
  EXPECT_EQ(c->ZelApi.ApplyExitDomainTokenMethod, "POST");
  EXPECT_EQ(c->Sync.Retry, 1);
  EXPECT_EQ(c->Sync.Timeout, 30s);
  EXPECT_EQ(c->Sync.RetryInterval, 5ms);
  EXPECT_EQ(c->Pool.Size, 10000);
  EXPECT_EQ(c->EtcdLeaseTimeout, 30s);
  EXPECT_EQ(c->IDGenerator.Algorithm, 0);
  // An absent optional block stays empty; it is not filled with the defaults of its members.
  EXPECT_FALSE(c->Modules.FileUpload.has_value());
  EXPECT_EQ(c->DatabaseConf.Port, 3306);
  // The member is a duration, so three hours compare equal whatever unit the declaration uses.
  EXPECT_EQ(c->DatabaseConf.Life, 3h);
  EXPECT_EQ(c->DatabaseConf.IdleLife, 30min);
  EXPECT_FALSE(c->HeartbeatRegulate.Enable);
  EXPECT_EQ(c->HeartbeatRegulate.Driver, "redis");
  EXPECT_EQ(c->HeartbeatRegulate.DefaultLimit, 100);
  EXPECT_EQ(c->HeartbeatRegulate.DefaultCycle, 30);
  EXPECT_EQ(c->HeartbeatRegulate.RedisCycleKeyName, "ClientHeartbeatCycleTimeSeconds");
  EXPECT_EQ(c->HeartbeatRegulate.MetricReportInterval, 5min);
  EXPECT_EQ(c->HeartbeatRegulate.OptimizeInterval, 300s);
  EXPECT_EQ(c->HeartbeatRegulate.StartDelay, 200ms);
  EXPECT_EQ(c->DebugMode.ListenOn, "localhost:10203");
  EXPECT_EQ(c->ClearTokenDataInterval, 1h);
  EXPECT_EQ(c->MonitWebApi.UsbApprovalPath, "/addUsbApproval");
  EXPECT_EQ(c->ZelApi.Timeout, 30s);
  // 16u << 20 is 16777216 bytes, that is 16 MiB.
  EXPECT_EQ(c->ZelApi.MaxResponseBytes, 16u << 20);
  EXPECT_EQ(c->MonitWebApi.Timeout, 30s);
  EXPECT_EQ(c->MonitWebApi.MaxResponseBytes, 16u << 20);
  EXPECT_TRUE(c->PlatformApi.AllowedNetworks.empty());
  EXPECT_EQ(c->PlatformApi.BearerToken, "");
}

// Sets values that differ from the defaults, such as Mode dev instead of pro, DefaultLimit 200
// instead of 100 and pool Size 100 instead of 10000, so a key that is not read shows up as a wrong
// value. A few keys are left out, among them StartDelay and PolicyPath, to show that defaults
// still fill gaps in a block that is given.
constexpr const char* kFullYaml = R"(Name: tav
Mode: dev
Host: 127.0.0.1
Port: 18888
Log:
  Mode: file
  Encoding: plain
  Path: /tmp/tavlogs
  Level: debug
  KeepDays: 7
  Rotation: size
  MaxSize: 100
Timeout: 5000
CpuThreshold: 0
ShutdownWaitTime: 2s
Redis:
  Host: 10.0.0.1:6379,10.0.0.2:6379
  Password: pw
  Timeout: 1500ms
  DB: 3
  MasterName: mymaster
ManagementRpc:
  Etcd:
    Hosts: [127.0.0.1:2379, 127.0.0.2:2379]
    Key: management.rpc
  Timeout: 3000
MonitorRpc:
  Endpoints: [127.0.0.1:9002]
  NonBlock: true
ZelApi:
  EnableV2ApiAuthorization: true
  Address: http://127.0.0.1:8080
  Timeout: 5s
  MaxResponseBytes: 65536
Sync:
  Retry: 3
  Timeout: 1m
  RetryInterval: 10ms
Pool:
  Size: 100
EtcdLeaseTimeout: 45s
IDGenerator:
  algorithm: 1
  machine_id: 65535
  start_timestamp: 1600000000
Modules:
  FileUpload:
    BasePath: /tmp/upload/
    OverwriteFile: true
    TimeOut: "2.5"
database-config:
  port: 3307
  timeout: 3s
  driver: dm
  host: db.local
  database: tav
  charset: utf8mb4
  username: u
  password: 123456
  idle: 5
  maximum: 20
  life: 1h
  idleLife: 10m
HeartbeatRegulate:
  Enable: true
  Driver: memory
  DefaultLimit: 200
  DefaultCycle: 60
  RedisKeyPrefix: "tav:"
  MetricReportInterval: 1m
  RegulateAlgorithm: fast2
  MinimumLimitPerSecond: 5
  OptimizeInterval: 10s
DebugMode:
  Enable: true
  ListenOn: 127.0.0.1:16060
UserLoginLimit: 3
LocalUserName: localadmin
ClearTokenDataInterval: 30m
EnableExitDomainByServer: true
EnablePushUserMessage: true
MonitWebApi:
  PolicyAddress: http://web:5000
  Timeout: 2500ms
  MaxResponseBytes: 1048576
PlatformApi:
  AllowedNetworks: [10.0.0.0/8, "2001:db8::/32", 192.0.2.7]
  BearerToken: s3cret-token
InvokeHostNameCompare: true
InvokeFilesMonitor: true
InvokeFilesProtect: true
)";

TEST(LoadConfig, EveryBlockIsRead) {
  auto c = LoadYaml(kFullYaml);
  ASSERT_TRUE(c) << c.error().Text();
  EXPECT_EQ(c->Mode, "dev");
  EXPECT_EQ(c->Log.Mode, "file");
  EXPECT_EQ(c->Log.KeepDays, 7);
  EXPECT_EQ(c->Log.Rotation, "size");
  EXPECT_EQ(c->ShutdownWaitTime, 2s);
  // The comma is part of one text value: several hosts in this key are not split into a list.
  EXPECT_EQ(c->Redis.Host, "10.0.0.1:6379,10.0.0.2:6379");
  EXPECT_EQ(c->Redis.Timeout, 1500ms);
  EXPECT_EQ(c->Redis.DB, 3);
  EXPECT_EQ(c->Redis.MasterName, "mymaster");
  EXPECT_EQ(c->ManagementRpc.Etcd.Hosts.size(), 2u);
  EXPECT_EQ(c->ManagementRpc.Etcd.Key, "management.rpc");
  EXPECT_EQ(c->ManagementRpc.Timeout, 3000);
  EXPECT_TRUE(c->MonitorRpc.NonBlock);
  EXPECT_EQ(c->IDGenerator.Algorithm, 1);
  // The highest value the uint16 field takes; RefusedFiles tries 65536.
  EXPECT_EQ(c->IDGenerator.MachineId, 65535);
  EXPECT_EQ(c->IDGenerator.StartTimestamp, 1600000000);
  ASSERT_TRUE(c->Modules.FileUpload);
  EXPECT_EQ(c->Modules.FileUpload->BasePath, "/tmp/upload/");
  EXPECT_TRUE(c->Modules.FileUpload->OverwriteFile);
  // This key is text, not a duration, so "2.5" needs no unit and is kept as it stands.
  EXPECT_EQ(c->Modules.FileUpload->TimeOut, "2.5");
  EXPECT_EQ(c->DatabaseConf.Password, "123456");  // a number written for a text key stays as written
  EXPECT_EQ(c->HeartbeatRegulate.Driver, "memory");
  EXPECT_EQ(c->HeartbeatRegulate.RedisKeyPrefix, "tav:");
  EXPECT_EQ(c->HeartbeatRegulate.OptimizeInterval, 10s);
  // Not in the file, although its block is, so the default applies.
  EXPECT_EQ(c->HeartbeatRegulate.StartDelay, 200ms);
  EXPECT_EQ(c->DebugMode.ListenOn, "127.0.0.1:16060");
  EXPECT_EQ(c->UserLoginLimit, 3);
  EXPECT_EQ(c->ClearTokenDataInterval, 30min);
  EXPECT_EQ(c->MonitWebApi.PolicyAddress, "http://web:5000");
  // Also left out of its block; only the address, the time bound and the response cap are given
  // there.
  EXPECT_EQ(c->MonitWebApi.PolicyPath, "/publishStrategyToHost");
  EXPECT_EQ(c->MonitWebApi.Timeout, 2500ms);
  EXPECT_EQ(c->MonitWebApi.MaxResponseBytes, 1048576u);
  // Plain and quoted entries give the same kind of text, and the order of the list is kept. The
  // last entry is a single address without a prefix length, which is accepted too.
  EXPECT_EQ(c->PlatformApi.AllowedNetworks,
            (std::vector<std::string>{"10.0.0.0/8", "2001:db8::/32", "192.0.2.7"}));
  EXPECT_EQ(c->PlatformApi.BearerToken, "s3cret-token");
  EXPECT_TRUE(c->InvokeFilesProtect);

  // The flat database-config block is turned into the record the database code takes. There the
  // keys idle, maximum, life and idleLife end up in the nested Conn part.
  database::Config db = c->GetDatabaseConfig();
  EXPECT_EQ(db.Port, 3307);
  EXPECT_EQ(db.Timeout, 3s);
  EXPECT_EQ(db.Driver, "dm");
  EXPECT_EQ(db.Host, "db.local");
  EXPECT_EQ(db.Database, "tav");
  EXPECT_EQ(db.Charset, "utf8mb4");
  EXPECT_EQ(db.Username, "u");
  EXPECT_EQ(db.Password, "123456");
  // The file has no key for this; the value comes with the conversion.
  EXPECT_TRUE(db.CompatibleMode);
  EXPECT_EQ(db.Conn.Idle, 5u);
  EXPECT_EQ(db.Conn.Maximum, 20u);
  EXPECT_EQ(db.Conn.Life, 1h);
  EXPECT_EQ(db.Conn.IdleLife, 10min);
  // Also not set in the file, and expected to be off.
  EXPECT_FALSE(db.Conn.AllowPublicKeyRetrieval);

  // The file gives four keys of this block, so the paths and methods checked here are defaults
  // that must survive the conversion.
  zelsdk::Config zel = c->GetZelApiConfig();
  EXPECT_TRUE(zel.EnableV2ApiAuthorization);
  EXPECT_EQ(zel.Address, "http://127.0.0.1:8080");
  EXPECT_EQ(zel.AuthApiPath, "/zel/v2/terminal/authorized");
  EXPECT_EQ(zel.AuthMethod, "GET");
  EXPECT_EQ(zel.ApplyExitDomainTokenApiPath, "/zel/v2/terminal/exit_domain/token");
  EXPECT_EQ(zel.ApplyExitDomainTokenMethod, "POST");
  EXPECT_EQ(zel.Timeout, 5s);
  EXPECT_EQ(zel.MaxResponseBytes, 65536u);
}

TEST(LoadConfig, SameSettingsInEveryFormatGiveEqualRecords) {
  // The three texts differ on purpose in the letter case of the keys and in layout, but they name
  // the same settings. Each goes to a file of its own because all three extensions matter.
  auto yaml = LoadYaml(R"(name: tav
port: 8080
redis: {host: "r:1", timeout: 2s, forcecluster: true}
managementrpc: {etcd: {hosts: [e:1], key: m}}
monitorrpc: {endpoints: [m:1, m:2]}
Modules: {FileUpload: {BasePath: /up/}}
database-config: {database: d, username: u, password: p, port: 3307, idleLife: 1m}
heartbeatregulate: {enable: true, defaultlimit: 150}
)",
                       "same.yml");
  // JSON has no duration type, so time spans are given as quoted texts and must be read like the
  // plain ones in YAML.
  auto json = LoadConfig(WriteFile("same.json", R"({
  "Name": "tav", "PORT": 8080,
  "Redis": {"Host": "r:1", "Timeout": "2s", "ForceCluster": true},
  "ManagementRpc": {"Etcd": {"Hosts": ["e:1"], "Key": "m"}},
  "MonitorRpc": {"Endpoints": ["m:1", "m:2"]},
  "modules": {"fileupload": {"basepath": "/up/"}},
  "DATABASE-CONFIG": {"Database": "d", "Username": "u", "Password": "p", "Port": 3307, "IdleLife": "1m"},
  "HeartbeatRegulate": {"Enable": true, "DefaultLimit": 150}
})"));
  // The header [ManagementRpc.Etcd] creates both levels at once and must give the same nesting as
  // the two braces in the YAML text. The upper-case extension is part of the test.
  auto toml = LoadConfig(WriteFile("same.TOML", R"(Name = "tav"
Port = 8080
[Redis]
Host = "r:1"
Timeout = "2s"
ForceCluster = true
[ManagementRpc.Etcd]
Hosts = ["e:1"]
Key = "m"
[MonitorRpc]
Endpoints = ["m:1", "m:2"]
[Modules.FileUpload]
BasePath = "/up/"
[database-config]
database = "d"
username = "u"
password = "p"
port = 3307
idleLife = "1m"
[HeartbeatRegulate]
Enable = true
DefaultLimit = 150
)"));
  // All three results are checked before any of them is used, since the comparisons below read the
  // records.
  ASSERT_TRUE(yaml) << yaml.error().Text();
  ASSERT_TRUE(json) << json.error().Text();
  ASSERT_TRUE(toml) << toml.error().Text();
  // Comparing YAML with each of the other two is enough to show that all three are equal.
  EXPECT_EQ(conf::Encode(*yaml).Dump(), conf::Encode(*json).Dump());
  EXPECT_EQ(conf::Encode(*yaml).Dump(), conf::Encode(*toml).Dump());
  // Equal dumps would also result if every format ignored the same key, so some values are checked
  // by themselves.
  EXPECT_TRUE(yaml->Redis.ForceCluster);
  EXPECT_EQ(yaml->DatabaseConf.IdleLife, 1min);
  EXPECT_EQ(yaml->HeartbeatRegulate.DefaultLimit, 150);
  ASSERT_TRUE(yaml->Modules.FileUpload);
  EXPECT_EQ(yaml->Modules.FileUpload->BasePath, "/up/");
  // FileUpload is given with its path alone; the other members take their defaults.
  EXPECT_EQ(yaml->Modules.FileUpload->TimeOut, "1");
}

TEST(LoadConfig, UpperCaseYamlExtensionAndRefusedExtension) {
  // The content is the minimal YAML text, so only the case of the extension is tried.
  auto yml = LoadYaml(kMinimal, "upper.YML");
  ASSERT_TRUE(yml) << yml.error().Text();
  EXPECT_EQ(yml->Port, 8888);

  // The same valid text under another extension: the refusal can only come from the file name.
  std::string ini = WriteFile("tav.ini", kMinimal);
  auto refused = LoadConfig(ini);
  ASSERT_FALSE(refused);
  EXPECT_EQ(refused.error().Text(), "unrecognized file type: " + ini);
}

TEST(LoadConfig, MissingFileIsRefused) {
  auto c = LoadConfig(testing::TempDir() + "/no-such-config.yaml");
  ASSERT_FALSE(c);
  // Only the file name is looked for, because the rest of the message may depend on the system.
  EXPECT_NE(c.error().Text().find("no-such-config.yaml"), std::string::npos);
}

// Each case changes the minimal file by appending or by replacing a block.
TEST(LoadConfig, RefusedFiles) {
  // Returns kMinimal without one top-level block: the header line and each following line that
  // starts with a blank. For "MonitorRpc" that removes the header and the Target line. The block
  // must be present as a header with nothing after the colon, because the result of find is used
  // unchecked.
  auto without = [](const std::string& block) {
    std::string text = kMinimal;
    size_t at = text.find(block + ":\n");
    // Points at the line break that ends the header. The loop then moves it to the end of each
    // indented line that follows, and stops at the next top-level key or at the end of the text,
    // as it does for database-config, the last block.
    size_t end = text.find("\n", at);
    while (end + 1 < text.size() && text[end + 1] == ' ') end = text.find("\n", end + 1);
    // The count includes the final line break, so no empty line is left behind.
    return text.erase(at, end + 1 - at);
  };
  // Appended text continues where kMinimal ends, inside database-config. A line indented by two
  // spaces therefore joins that block, which is how "  port: 70000" becomes database-config.port,
  // while an unindented key starts a new top-level entry. Blocks that kMinimal already holds are
  // removed with without() before a new version is appended, as a second copy would be the same
  // key given twice. The password row cuts 19 characters: two blanks, "password: secret" and the
  // line break.
  struct Case {
    const char* name;
    std::string yaml;
    // The form of the path tells which check refused the value. Annotation errors name the key
    // itself, as in "Sync.Retry: value 11", while a rule over a whole block gives the path of the
    // block first, as in "Metrics: Path: ...". An Etcd block with hosts but no key fails on the
    // required key, but one with a key and no hosts passes that check and is refused by the rule
    // of the RPC block. An empty text marks the syntax error row.
    std::string want_error;
  } cases[] = {
      {"regulator limit below its range", std::string(kMinimal) + "HeartbeatRegulate:\n  DefaultLimit: 50\n",
       "HeartbeatRegulate.DefaultLimit: value 50 is out of range [100:9999]"},
      {"regulator driver not offered", std::string(kMinimal) + "HeartbeatRegulate:\n  Driver: etcd\n",
       "HeartbeatRegulate.Driver: value \"etcd\" is not one of redis|memory"},
      {"database without password",
       std::string(kMinimal).replace(std::string(kMinimal).find("  password: secret\n"), 19, ""),
       "database-config.password: missing required key"},
      {"database block left out", without("database-config"),
       "database-config.database: missing required key"},
      {"name left out", std::string(kMinimal).substr(std::string(kMinimal).find('\n') + 1),
       "Name: missing required key"},
      {"port as quoted text",
       std::string(kMinimal).replace(std::string(kMinimal).find("8888"), 4, "\"8888\""),
       "Port: expected an integer, got text \"8888\""},
      {"database port overflow", std::string(kMinimal) + "  port: 70000\n",
       "database-config.port: value 70000 overflows uint16"},
      {"mode not offered", std::string(kMinimal) + "Mode: prod\n",
       "Mode: value \"prod\" is not one of dev|test|rt|pre|pro"},
      {"log level not offered", std::string(kMinimal) + "Log:\n  Level: warn\n",
       "Log.Level: value \"warn\" is not one of debug|info|error|severe"},
      {"cpu threshold at its open end", std::string(kMinimal) + "CpuThreshold: 1000\n",
       "CpuThreshold: value 1000 is out of range [0:1000)"},
      {"sync retries above range", std::string(kMinimal) + "Sync:\n  Retry: 11\n",
       "Sync.Retry: value 11 is out of range [0:10]"},
      {"pool above range", std::string(kMinimal) + "Pool:\n  Size: 100001\n",
       "Pool.Size: value 100001 is out of range [0:100000]"},
      {"blocking pool empty", std::string(kMinimal) + "BlockingThreads: 0\n",
       "BlockingThreads: value 0 is out of range [1:1024]"},
      {"duration without unit", std::string(kMinimal) + "EtcdLeaseTimeout: 30\n",
       "EtcdLeaseTimeout: missing unit in duration \"30\""},
      {"machine id overflow", std::string(kMinimal) + "IDGenerator:\n  machine_id: 65536\n",
       "IDGenerator.machine_id: value 65536 overflows uint16"},
      {"algorithm overflow", std::string(kMinimal) + "IDGenerator:\n  algorithm: 300\n",
       "IDGenerator.algorithm: value 300 overflows uint8"},
      {"rpc block left out", without("MonitorRpc"),
       "MonitorRpc: no service to call: give Etcd (Hosts and Key), Endpoints or Target"},
      {"rpc block without a service", without("ManagementRpc") + "ManagementRpc:\n  Timeout: 100\n",
       "ManagementRpc: no service to call: give Etcd (Hosts and Key), Endpoints or Target"},
      {"rpc etcd without key", without("ManagementRpc") + "ManagementRpc:\n  Etcd:\n    Hosts: [e:1]\n",
       "ManagementRpc.Etcd.Key: missing required key"},
      {"rpc etcd without hosts", without("ManagementRpc") + "ManagementRpc:\n  Etcd:\n    Key: m\n",
       "ManagementRpc: no service to call: give Etcd (Hosts and Key), Endpoints or Target"},
      {"certificate without key", std::string(kMinimal) + "CertFile: /etc/tav/cert.pem\n",
       "KeyFile: TLS needs both CertFile and KeyFile"},
      {"key without certificate", std::string(kMinimal) + "KeyFile: /etc/tav/key.pem\n",
       "CertFile: TLS needs both CertFile and KeyFile"},
      {"metrics path not absolute", std::string(kMinimal) + "Metrics:\n  Path: metrics\n",
       "Metrics: Path: \"metrics\" must start with /"},
      {"outbound call without a time bound", std::string(kMinimal) + "MonitWebApi:\n  Timeout: 0s\n",
       "MonitWebApi: Timeout: must be a positive duration"},
      {"identity service without a time bound", std::string(kMinimal) + "ZelApi:\n  Timeout: -1s\n",
       "ZelApi: Timeout: must be a positive duration"},
      {"response cap of nothing", std::string(kMinimal) + "ZelApi:\n  MaxResponseBytes: 0\n",
       "ZelApi.MaxResponseBytes: value 0 is out of range [1:1073741824]"},
      {"platform network not an address",
       std::string(kMinimal) + "PlatformApi:\n  AllowedNetworks: [10.0.0.0/8, intranet]\n",
       "PlatformApi: AllowedNetworks[1]: invalid IP address \"intranet\""},
      {"platform network prefix too long",
       std::string(kMinimal) + "PlatformApi:\n  AllowedNetworks: [10.0.0.0/33]\n",
       "PlatformApi: AllowedNetworks[0]: invalid network \"10.0.0.0/33\": the prefix length must be 0 to 32"},
      {"platform token with a blank", std::string(kMinimal) + "PlatformApi:\n  BearerToken: \"a b\"\n",
       "PlatformApi: BearerToken: blanks and control characters are not allowed"},
      // What start-up would otherwise take in and fail on, or do wrong, later.
      {"port above 16 bits", std::string(kMinimal).replace(std::string(kMinimal).find("8888"), 4, "700000"),
       "Port: value 700000 is out of range [1:65535]"},
      {"port negative", std::string(kMinimal).replace(std::string(kMinimal).find("8888"), 4, "-1"),
       "Port: value -1 is out of range [1:65535]"},
      {"port zero", std::string(kMinimal).replace(std::string(kMinimal).find("8888"), 4, "0"),
       "Port: value 0 is out of range [1:65535]"},
      {"threads negative", std::string(kMinimal) + "Threads: -5\n",
       "Threads: value -5 is out of range [0:1024]"},
      {"request time-out negative", std::string(kMinimal) + "Timeout: -1\n",
       "Timeout: value -1 is out of range [0:]"},
      {"redis pool empty", std::string(kMinimal) + "Redis:\n  PoolSize: 0\n",
       "Redis.PoolSize: value 0 is out of range [1:]"},
      {"host with its port", std::string(kMinimal) + "Host: 0.0.0.0:8888\n",
       "Host: host 0.0.0.0:8888: neither a name nor an IP address (a port goes apart)"},
      {"host with a blank", std::string(kMinimal) + "Host: \"my host\"\n",
       "Host: host my host: neither a name nor an IP address"},
      {"metrics listener without a port", std::string(kMinimal) + "Metrics:\n  ListenOn: localhost-44091\n",
       "Metrics: ListenOn: address localhost-44091: missing port in address"},
      {"metrics listener port above 16 bits",
       std::string(kMinimal) + "Metrics:\n  ListenOn: localhost:65536\n",
       "Metrics: ListenOn: address localhost:65536: invalid port \"65536\""},
      {"debug listener with a bare IPv6 address", std::string(kMinimal) + "DebugMode:\n  ListenOn: ::1:9\n",
       "DebugMode: ListenOn: address ::1:9: too many colons in address (an IPv6 address goes in brackets)"},
      {"syntax error", std::string(kMinimal) + "Redis: [\n", ""},
  };
  for (const auto& c : cases) {
    auto loaded = LoadYaml(c.yaml);
    // Leaves the test at the first file wrongly accepted, because the lines below read the error.
    ASSERT_FALSE(loaded) << c.name;
    if (c.want_error.empty()) {
      // The parser words the rest of a syntax error, so only the beginning, with the format and
      // the line, is fixed.
      EXPECT_EQ(loaded.error().Text().rfind("yaml: line", 0), 0u) << c.name << ": " << loaded.error().Text();
    } else {
      EXPECT_EQ(loaded.error().Text(), c.want_error) << c.name;
    }
  }
}

// Listen addresses the listeners take: names, IPv4 and bracketed IPv6 addresses, every interface.
TEST(LoadConfig, ListenAddresses) {
  // Port 0 is accepted in a listen address, although the top-level Port key refuses it. The IPv6
  // address needs brackets here to keep its colons apart from the one before the port.
  for (const char* addr : {"localhost:9101", "0.0.0.0:80", "[::1]:9101", ":9101", "127.0.0.1:0"}) {
    // The quotes are needed: unquoted, [::1]:9101 would begin a YAML list instead of a text.
    auto loaded = LoadYaml(std::string(kMinimal) + "Metrics:\n  ListenOn: \"" + addr + "\"\n");
    EXPECT_TRUE(loaded) << addr << ": " << loaded.error().Text();
  }
  // The port has a key of its own, so an IPv6 host is written without brackets. Entries that need
  // YAML quotes bring them along.
  for (const char* host : {"\"::\"", "0.0.0.0", "gw-1.example.org", "\"\""}) {
    auto loaded = LoadYaml(std::string(kMinimal) + "Host: " + host + "\n");
    EXPECT_TRUE(loaded) << host << ": " << loaded.error().Text();
  }
}

// A misspelt key keeps its setting's default: it is reported with the key meant, and the file still
// loads (start-up warns; -check refuses it unless told otherwise).
TEST(LoadConfig, UnknownKeysAreReportedWithTheKeyMeant) {
  // Filled by LoadConfig through its second argument. The result itself does not show that keys
  // were ignored.
  std::vector<conf::UnknownKey> unknown;
  auto loaded = LoadConfig(
      WriteFile("unknown.yaml", std::string(kMinimal) + "Metrics:\n  Enabel: true\nLog:\n  Levle: error\n"),
      &unknown);
  ASSERT_TRUE(loaded) << loaded.error().Text();
  // "Enabel: true" has no effect: the setting stays at its default.
  EXPECT_FALSE(loaded->Metrics.Enable);
  // Checked before the two entries are read by index.
  ASSERT_EQ(unknown.size(), 2u);
  // Entries come in the order of the file, and Describe joins the path found with the nearest
  // declared one.
  EXPECT_EQ(conf::Describe(unknown[0]), "unknown key Metrics.Enabel (did you mean Metrics.Enable?)");
  EXPECT_EQ(conf::Describe(unknown[1]), "unknown key Log.Levle (did you mean Log.Level?)");
  // The sample configuration and the packaged one hold none.
  const char* source = std::getenv("TAV_SOURCE_DIR");
  // The variable gives the root of the source tree. Without it the test stops here, since building
  // a string from a null pointer is undefined.
  ASSERT_NE(source, nullptr);
  for (const char* file : {"/etc/tavservice.yaml", "/packaging/tavservice.yaml"}) {
    // A new list for each file, so entries of one cannot be blamed on the next.
    std::vector<conf::UnknownKey> none;
    auto sample = LoadConfig(std::string(source) + file, &none);
    ASSERT_TRUE(sample) << file << ": " << sample.error().Text();
    // front() is evaluated only when the check fails, and then the list holds at least one entry.
    EXPECT_TRUE(none.empty()) << file << ": " << conf::Describe(none.front());
  }
}

TEST(LoadConfig, MetricsTlsAndShedding) {
  auto plain = LoadYaml(kMinimal);
  ASSERT_TRUE(plain) << plain.error().Text();
  // Metrics are off by default, yet the address and path below already have values, so turning
  // them on takes one key.
  EXPECT_FALSE(plain->Metrics.Enable);
  EXPECT_EQ(plain->Metrics.ListenOn, "localhost:9101");
  EXPECT_EQ(plain->Metrics.Path, "/metrics");
  EXPECT_TRUE(plain->CertFile.empty() && plain->KeyFile.empty());
  // Shedding: the pro mode (the default) with a threshold above 0 only.
  struct Case {
    // Appended to the minimal file. The empty row sheds load, so the default mode and the default
    // threshold together turn it on. The last row uses 1, the lowest threshold above 0, and "pre"
    // shows that only the exact mode pro counts.
    const char* yaml;
    bool shedding;
  } cases[] = {{"", true}, {"Mode: dev\n", false}, {"Mode: pre\n", false}, {"CpuThreshold: 0\n", false},
               {"Mode: pro\nCpuThreshold: 1\n", true}};
  for (const auto& c : cases) {
    auto loaded = LoadYaml(std::string(kMinimal) + c.yaml);
    // A row that does not load would leave SheddingEnabled without a record to judge.
    ASSERT_TRUE(loaded) << c.yaml << loaded.error().Text();
    EXPECT_EQ(SheddingEnabled(*loaded), c.shedding) << c.yaml;
  }
  // Certificate and key are given together because either one alone is refused.
  auto tls = LoadYaml(std::string(kMinimal) +
                      "CertFile: /etc/tav/cert.pem\nKeyFile: /etc/tav/key.pem\nMetrics:\n  Enable: true\n"
                      "  ListenOn: 0.0.0.0:9300\n");
  ASSERT_TRUE(tls) << tls.error().Text();
  EXPECT_EQ(tls->CertFile, "/etc/tav/cert.pem");
  EXPECT_EQ(tls->KeyFile, "/etc/tav/key.pem");
  EXPECT_TRUE(tls->Metrics.Enable);
  // The address is taken from the file while Path, left out here, may keep its default.
  EXPECT_EQ(tls->Metrics.ListenOn, "0.0.0.0:9300");
}

TEST(LoadConfig, OptionalBlocks) {
  // Without Modules, uploads are off; an empty Modules block or an empty FileUpload are not the same.
  auto none = LoadYaml(kMinimal);
  ASSERT_TRUE(none) << none.error().Text();
  EXPECT_FALSE(none->Modules.FileUpload);

  // A key with nothing after it is null and counts as left out, so this equals having no Modules
  // block at all.
  auto empty_modules = LoadYaml(std::string(kMinimal) + "Modules:\n");
  ASSERT_TRUE(empty_modules) << empty_modules.error().Text();
  EXPECT_FALSE(empty_modules->Modules.FileUpload);

  // The braces make an empty block, not a null. The block is therefore present, uploads are on,
  // and the members take their defaults.
  auto upload = LoadYaml(std::string(kMinimal) + "Modules:\n  FileUpload: {}\n");
  ASSERT_TRUE(upload) << upload.error().Text();
  // Stops the test before an empty optional is read below.
  ASSERT_TRUE(upload->Modules.FileUpload);
  EXPECT_EQ(upload->Modules.FileUpload->BasePath, "/home/zizovoz/upload/");
  EXPECT_FALSE(upload->Modules.FileUpload->OverwriteFile);
  EXPECT_EQ(upload->Modules.FileUpload->TimeOut, "1");

  // A service found at a fixed target or through etcd is enough for an RPC block.
  auto etcd =
      LoadYaml(std::string(kMinimal).replace(std::string(kMinimal).find("  Endpoints: [127.0.0.1:9001]"), 29,
                                             "  Etcd: {Hosts: [e:2379], Key: mgmt, User: u}"));
  // The replacement swaps the 29 characters of the Endpoints line for an Etcd block and leaves the
  // line break in place. With the endpoints gone, Hosts and Key alone must satisfy the rule that
  // an RPC block names a service.
  ASSERT_TRUE(etcd) << etcd.error().Text();
  EXPECT_EQ(etcd->ManagementRpc.Etcd.User, "u");
  // Confirms that the endpoints were really replaced, so the block was not accepted because of
  // them.
  EXPECT_TRUE(etcd->ManagementRpc.Endpoints.empty());
}

}  // namespace
}  // namespace tav::config
