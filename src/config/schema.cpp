/*
 * Binds each configuration key's text name to a record member, with its default and permitted
 * values, and checks the rules that an option text does not carry. A Describe only declares fields
 * on the object it is given; a nested block such as Redis or Metrics is one field there, and its
 * own keys come from the Schema of its type. A Validate works on a record that already holds its
 * values, defaults included, and returns either an empty error or the first problem it meets. The
 * defaults are written again as member initialisers in the records, so the two must be changed
 * together.
 */
#include "config/schema.h"

#include "core/net/ip_network.h"
#include "core/net/listen_address.h"

namespace tav::conf {

namespace {

// An operator listener's address must be one it can listen on; start-up would fail on it otherwise.
errors::Error ListenOn(const std::string& addr) {
  // The parsed address is dropped, since this only proves that the text can be read and binds
  // nothing. The parser is given the bare text, so the key is added to its error here; that fits
  // both callers because each binds its address under the name ListenOn.
  if (auto parsed = net::ParseListenAddress(addr); !parsed) return errors::Wrap(parsed.error(), "ListenOn");
  return {};
}

// An outbound call without a time bound could hold its thread for as long as the peer keeps silent.
errors::Error PositiveTimeout(std::chrono::nanoseconds timeout) {
  // Zero is refused along with negative values, so it cannot be used to mean "no limit". The
  // message names the key Timeout itself, so this suits only blocks that bind the duration under
  // that name.
  if (timeout.count() <= 0) return errors::Error::New("Timeout: must be a positive duration");
  return {};
}

}  // namespace

void Schema<logger::LogConf>::Describe(Fields<logger::LogConf>& f) {
  using T = logger::LogConf;
  // RoutineLevel takes one level fewer than Level: severe is valid for Level only.
  f.Field("ServiceName", &T::ServiceName, "optional")
      .Field("Mode", &T::Mode, "default=console,options=console|file|volume")
      .Field("Encoding", &T::Encoding, "default=json,options=json|plain")
      .Field("TimeFormat", &T::TimeFormat, "optional")
      .Field("Path", &T::Path, "default=logs")
      .Field("Level", &T::Level, "default=info,options=debug|info|error|severe")
      .Field("Compress", &T::Compress, "default=false")
      .Field("KeepDays", &T::KeepDays, "default=0")
      .Field("StackCooldownMillis", &T::StackCooldownMillis, "default=100")
      .Field("MaxBackups", &T::MaxBackups, "default=0")
      .Field("MaxSize", &T::MaxSize, "default=0")
      .Field("Rotation", &T::Rotation, "default=daily,options=daily|size")
      .Field("RoutineLevel", &T::RoutineLevel, "default=error,options=debug|info|error");
}

void Schema<qredis::Config>::Describe(Fields<qredis::Config>& f) {
  using T = qredis::Config;
  // A range without a right-hand bound sets only a minimum: PoolSize must be at least 1, while DB,
  // IdleConn and Retries may be 0.
  f.Field("Host", &T::Host, "default=127.0.0.1:6379")
      .Field("Username", &T::Username, "optional")
      .Field("Password", &T::Password, "optional")
      .Field("Timeout", &T::Timeout, "default=5s")
      .Field("DB", &T::DB, "default=0,range=[0:]")
      .Field("PoolSize", &T::PoolSize, "default=2,range=[1:]")
      .Field("IdleConn", &T::IdleConn, "default=1,range=[0:]")
      .Field("ForceCluster", &T::ForceCluster, "default=false")
      .Field("Retries", &T::Retries, "default=1,range=[0:]")
      .Field("MasterName", &T::MasterName, "optional")
      .Field("SentinelPassword", &T::SentinelPassword, "optional");
}

void Schema<rpc::EtcdConf>::Describe(Fields<rpc::EtcdConf>& f) {
  using T = rpc::EtcdConf;
  // User and Pass may be left out; Hosts and Key have no default, and RpcClientConf's Validate
  // counts Etcd as usable only when both are filled.
  f.Field("Hosts", &T::Hosts)
      .Field("Key", &T::Key)
      .Field("User", &T::User, "optional")
      .Field("Pass", &T::Pass, "optional");
}

void Schema<rpc::RpcClientConf>::Describe(Fields<rpc::RpcClientConf>& f) {
  using T = rpc::RpcClientConf;
  // Timeout is a bare number here, 2000 by default, unlike the durations with a unit ("5s", "30s")
  // in other blocks. Etcd, Endpoints and Target are alternatives, which no single field can
  // express, so Validate checks them together.
  f.Field("Etcd", &T::Etcd, "optional")
      .Field("Endpoints", &T::Endpoints)
      .Field("Target", &T::Target, "optional")
      .Field("Timeout", &T::Timeout, "default=2000")
      .Field("NonBlock", &T::NonBlock, "optional")
      .Field("Transport", &T::Transport, "default=native,options=native|library");
}

errors::Error Schema<rpc::RpcClientConf>::Validate(const rpc::RpcClientConf& c) {
  // Half an Etcd block does not count: with Hosts given but Key empty, this is false and the
  // client still needs Endpoints or Target.
  bool etcd = !c.Etcd.Hosts.empty() && !c.Etcd.Key.empty();
  // One way to find the service is enough. Several may be given at once; no preference between
  // them is set here.
  if (etcd || !c.Endpoints.empty() || !c.Target.empty()) return {};
  return errors::Error::New("no service to call: give Etcd (Hosts and Key), Endpoints or Target");
}

void Schema<config::ZelApiConfig>::Describe(Fields<config::ZelApiConfig>& f) {
  using T = config::ZelApiConfig;
  // MaxResponseBytes defaults to 16777216, which is 16 << 20 (16 MiB), and may go up to 1 GiB. Its
  // minimum is 1, so 0 is refused and cannot stand for "unlimited".
  f.Field("EnableV2ApiAuthorization", &T::EnableV2ApiAuthorization, "optional")
      .Field("Address", &T::Address, "default=127.0.0.1:8080")
      .Field("AuthApiPath", &T::AuthApiPath, "default=/zel/v2/terminal/authorized")
      .Field("AuthMethod", &T::AuthMethod, "default=GET")
      .Field("ApplyExitDomainTokenApiPath", &T::ApplyExitDomainTokenApiPath,
             "default=/zel/v2/terminal/exit_domain/token")
      .Field("ApplyExitDomainTokenMethod", &T::ApplyExitDomainTokenMethod, "default=POST")
      .Field("Timeout", &T::Timeout, "default=30s")
      .Field("MaxResponseBytes", &T::MaxResponseBytes, "default=16777216,range=[1:1073741824]");
}

errors::Error Schema<config::ZelApiConfig>::Validate(const config::ZelApiConfig& c) {
  // EnableV2ApiAuthorization is not consulted, so a zero Timeout refuses the block even while that
  // switch is off.
  return PositiveTimeout(c.Timeout);
}

void Schema<config::SyncConfig>::Describe(Fields<config::SyncConfig>& f) {
  using T = config::SyncConfig;
  // Retry may be 0 and goes no higher than 10; the two durations carry a default and no range.
  f.Field("Retry", &T::Retry, "default=1,range=[0:10]")
      .Field("Timeout", &T::Timeout, "default=30s")
      .Field("RetryInterval", &T::RetryInterval, "default=5ms");
}

void Schema<config::PoolConfig>::Describe(Fields<config::PoolConfig>& f) {
  f.Field("Size", &config::PoolConfig::Size, "default=10000,range=[0:100000]");
}

void Schema<config::IDGeneratorConfig>::Describe(Fields<config::IDGeneratorConfig>& f) {
  using T = config::IDGeneratorConfig;
  // These keys are in lower case with underscores, so they differ from the member names; existing
  // configuration files depend on this spelling. The members' types limit what they can hold: 255
  // for the algorithm and 65535 for the machine id.
  f.Field("algorithm", &T::Algorithm, "default=0")
      .Field("machine_id", &T::MachineId, "optional")
      .Field("start_timestamp", &T::StartTimestamp, "optional");
}

void Schema<config::FileUploadConfig>::Describe(Fields<config::FileUploadConfig>& f) {
  using T = config::FileUploadConfig;
  // The owner and group ranges stop at 4294967294 because the next value, 4294967295, is -1 as a
  // 32-bit id, which chown takes as "leave unchanged"; that choice is written as -1. The modes are
  // bound as text so that their digits can be read as octal: "0664" means 6*64 + 6*8 + 4 = 436,
  // not 664.
  f.Field("BasePath", &T::BasePath, "default=/home/zizovoz/upload/")
      .Field("OverwriteFile", &T::OverwriteFile, "default=false")
      .Field("TimeOut", &T::TimeOut, "default=1")
      .Field("FileOwner", &T::FileOwner, "default=1109,range=[-1:4294967294]")
      .Field("FileGroup", &T::FileGroup, "default=1109,range=[-1:4294967294]")
      .Field("BaseDirMode", &T::BaseDirMode, "default=0777")
      .Field("DirMode", &T::DirMode, "default=0775")
      .Field("FileMode", &T::FileMode, "default=0664")
      .Field("MaxUploadBytes", &T::MaxUploadBytes, "default=8589934592,range=[1:]")
      .Field("MaxFilesPerRequest", &T::MaxFilesPerRequest, "default=100,range=[1:]")
      .Field("UploadIdleTimeout", &T::UploadIdleTimeout, "default=60s");
}

errors::Error Schema<config::FileUploadConfig>::Validate(const config::FileUploadConfig& c) {
  // Each text is paired with its key so that the error can name the setting. The first entry
  // spells out the pair type, which the shorter braced entries then take. The pairs hold
  // references into c, so no string is copied and c must outlive the loop.
  for (const auto& [key, text] : {std::pair<const char*, const std::string&>{"BaseDirMode", c.BaseDirMode},
                                  {"DirMode", c.DirMode},
                                  {"FileMode", c.FileMode}}) {
    // The empty test is needed because find_first_not_of finds nothing wrong in an empty text.
    // Five digits leave room for a leading zero and four mode digits, as in "02775"; the largest
    // accepted text, "77777", is 32767 and fits the 32-bit results of the ...Bits methods. "0o775"
    // fails on its letter and "0785" on its 8.
    if (text.empty() || text.size() > 5 || text.find_first_not_of("01234567") != std::string::npos) {
      // The {:?} format quotes and escapes the value, so an empty or blank mode still shows up in
      // the message.
      return errors::Errorf("{}: {:?} is not an octal file mode", key, text);
    }
  }
  // PositiveTimeout applies the same rule but would report the key as Timeout, so this check has
  // its own message.
  if (c.UploadIdleTimeout <= std::chrono::nanoseconds::zero()) {
    return errors::Error::New("UploadIdleTimeout: must be greater than zero");
  }
  return {};
}

void Schema<config::ModulesConfig>::Describe(Fields<config::ModulesConfig>& f) {
  // The member is a std::optional, so leaving the key out differs from giving an empty block:
  // without it the member stays empty and uploads are not configured, whatever defaults
  // FileUploadConfig declares.
  f.Field("FileUpload", &config::ModulesConfig::FileUpload, "optional");
}

void Schema<config::DatabaseConfig>::Describe(Fields<config::DatabaseConfig>& f) {
  using T = config::DatabaseConfig;
  // The database name, username and password have neither a default nor "optional", unlike the
  // other keys of this block. Here life and idleLife are durations with a unit, whereas idle and
  // maximum are plain counts.
  f.Field("port", &T::Port, "default=3306")
      .Field("timeout", &T::Timeout, "default=10s")
      .Field("driver", &T::Driver, "default=mysql")
      .Field("host", &T::Host, "default=127.0.0.1")
      .Field("database", &T::Database)
      .Field("charset", &T::Charset, "default=utf8")
      .Field("username", &T::Username)
      .Field("password", &T::Password)
      .Field("idle", &T::Idle, "default=10")
      .Field("maximum", &T::Maximum, "default=50")
      .Field("life", &T::Life, "default=3h")
      .Field("idleLife", &T::IdleLife, "default=30m");
}

void Schema<config::AutomaticRegulateHeartbeat>::Describe(Fields<config::AutomaticRegulateHeartbeat>& f) {
  using T = config::AutomaticRegulateHeartbeat;
  // DefaultLimit's default is also its minimum: 100 is accepted and 50 is refused.
  // MinimumLimitPerSecond is a separate setting that can go down to 1.
  f.Field("Enable", &T::Enable, "optional")
      .Field("Driver", &T::Driver, "default=redis,options=redis|memory")
      .Field("DefaultLimit", &T::DefaultLimit, "default=100,range=[100:9999]")
      .Field("DefaultCycle", &T::DefaultCycle, "default=30,range=[1:9999]")
      .Field("RedisKeyPrefix", &T::RedisKeyPrefix, "optional")
      .Field("RedisCycleKeyName", &T::RedisCycleKeyName, "default=ClientHeartbeatCycleTimeSeconds")
      .Field("MetricReportInterval", &T::MetricReportInterval, "default=5m")
      .Field("RegulateAlgorithm", &T::RegulateAlgorithm, "default=one,options=one|fast1|fast2")
      .Field("MinimumLimitPerSecond", &T::MinimumLimitPerSecond, "default=1,range=[1:9999]")
      .Field("RegulateMode", &T::RegulateMode, "default=step,options=step|slots")
      .Field("OptimizeInterval", &T::OptimizeInterval, "default=300s")
      .Field("StartDelay", &T::StartDelay, "default=200ms");
}

void Schema<config::DebugModeConfig>::Describe(Fields<config::DebugModeConfig>& f) {
  using T = config::DebugModeConfig;
  f.Field("Enable", &T::Enable, "optional").Field("ListenOn", &T::ListenOn, "default=localhost:10203");
}

errors::Error Schema<config::DebugModeConfig>::Validate(const config::DebugModeConfig& c) {
  // Enable is not looked at, so an address that does not parse refuses the block even when the
  // listener is switched off.
  return ListenOn(c.ListenOn);
}

void Schema<config::MetricsConfig>::Describe(Fields<config::MetricsConfig>& f) {
  using T = config::MetricsConfig;
  f.Field("Enable", &T::Enable, "optional")
      .Field("ListenOn", &T::ListenOn, "default=localhost:9101")
      .Field("Path", &T::Path, "default=/metrics");
}

errors::Error Schema<config::MetricsConfig>::Validate(const config::MetricsConfig& c) {
  // An empty Path is refused too, since it does not start with a slash. The path is tested before
  // the address, so when both are wrong only the path is reported.
  if (!c.Path.starts_with('/')) return errors::Errorf("Path: \"{}\" must start with /", c.Path);
  return ListenOn(c.ListenOn);
}

void Schema<config::MonitWebApiConfig>::Describe(Fields<config::MonitWebApiConfig>& f) {
  using T = config::MonitWebApiConfig;
  f.Field("PolicyAddress", &T::PolicyAddress, "default=http://127.0.0.1:5000")
      .Field("PolicyPath", &T::PolicyPath, "default=/publishStrategyToHost")
      .Field("PolicyMethod", &T::PolicyMethod, "default=POST")
      .Field("UsbApprovalAddress", &T::UsbApprovalAddress, "default=http://127.0.0.1:5000")
      .Field("UsbApprovalPath", &T::UsbApprovalPath, "default=/addUsbApproval")
      .Field("UsbApprovalMethod", &T::UsbApprovalMethod, "default=POST")
      .Field("Timeout", &T::Timeout, "default=30s")
      .Field("MaxResponseBytes", &T::MaxResponseBytes, "default=16777216,range=[1:1073741824]");
}

errors::Error Schema<config::MonitWebApiConfig>::Validate(const config::MonitWebApiConfig& c) {
  return PositiveTimeout(c.Timeout);
}

void Schema<config::PlatformApiConfig>::Describe(Fields<config::PlatformApiConfig>& f) {
  using T = config::PlatformApiConfig;
  f.Field("AllowedNetworks", &T::AllowedNetworks).Field("BearerToken", &T::BearerToken, "optional");
}

errors::Error Schema<config::PlatformApiConfig>::Validate(const config::PlatformApiConfig& c) {
  // An empty list passes, as does an empty token below, so a block that sets neither key is
  // accepted.
  for (size_t i = 0; i < c.AllowedNetworks.size(); ++i) {
    // Only the outcome of parsing is used; the record keeps the texts. The index in the error
    // counts from 0, so a bad second entry is reported as AllowedNetworks[1].
    if (auto net = net::IpNetwork::Parse(c.AllowedNetworks[i]); !net) {
      return errors::Errorf("AllowedNetworks[{}]: {}", i, net.error());
    }
  }
  // The bytes are read as unsigned because char may be signed: 0xC3 would then be -61, fall below
  // the blank and be refused. As 195 it passes.
  for (unsigned char ch : c.BearerToken) {
    // It travels in a header line after "Bearer ": a blank or a control byte could never match.
    if (ch <= ' ' || ch == 0x7f) {
      // The message does not quote the token, so the secret does not end up wherever the error is
      // printed.
      return errors::Error::New("BearerToken: blanks and control characters are not allowed");
    }
  }
  return {};
}

void Schema<config::Config>::Describe(Fields<config::Config>& f) {
  using T = config::Config;
  // Port has no default, and the member's initial 0 lies outside its range, so a usable port has
  // to come from the file. Timeout is a bare number of milliseconds, while IdleTimeout and the
  // other durations take a unit: ShutdownWaitTime's "5.5s" is the initialiser's 5500 ms.
  // CpuThreshold's range ends in a round bracket, which leaves 1000 out, so 999 is the highest
  // value. TlsCiphers builds its option text from the constant that also initialises the member,
  // which keeps the two defaults equal. The key database-config fills the member DatabaseConf.
  f.Field("Name", &T::Name)
      .Field("Mode", &T::Mode, "default=pro,options=dev|test|rt|pre|pro")
      .Field("Log", &T::Log)
      .Field("Host", &T::Host, "default=0.0.0.0")
      .Field("Port", &T::Port, "range=[1:65535]")
      .Field("Timeout", &T::Timeout, "default=3000,range=[0:]")
      .Field("MaxConns", &T::MaxConns, "default=10000,range=[0:]")
      .Field("MaxBytes", &T::MaxBytes, "default=1048576,range=[0:]")
      .Field("MaxHeaderBytes", &T::MaxHeaderBytes, "default=65536,range=[1:4294967295]")
      .Field("MaxOpenConns", &T::MaxOpenConns, "default=0,range=[-1:]")
      .Field("IdleTimeout", &T::IdleTimeout, "default=75s")
      .Field("ReadHeaderTimeout", &T::ReadHeaderTimeout, "default=10s")
      .Field("ReadBodyTimeout", &T::ReadBodyTimeout, "default=60s")
      .Field("ReadIdleTimeout", &T::ReadIdleTimeout, "default=10s")
      .Field("CpuThreshold", &T::CpuThreshold, "default=900,range=[0:1000)")
      .Field("Verbose", &T::Verbose, "optional")
      .Field("CertFile", &T::CertFile, "optional")
      .Field("KeyFile", &T::KeyFile, "optional")
      .Field("TlsCiphers", &T::TlsCiphers, std::string("default=") + http::kDefaultTlsCiphers)
      .Field("Threads", &T::Threads, "default=0,range=[0:1024]")
      .Field("BlockingThreads", &T::BlockingThreads, "default=32,range=[1:1024]")
      .Field("ShutdownWaitTime", &T::ShutdownWaitTime, "default=5.5s")
      .Field("Redis", &T::Redis)
      .Field("ManagementRpc", &T::ManagementRpc)
      .Field("MonitorRpc", &T::MonitorRpc)
      .Field("ZelApi", &T::ZelApi, "optional")
      .Field("Sync", &T::Sync)
      .Field("Pool", &T::Pool)
      .Field("EtcdLeaseTimeout", &T::EtcdLeaseTimeout, "default=30s")
      .Field("IDGenerator", &T::IDGenerator)
      .Field("Modules", &T::Modules, "optional")
      .Field("database-config", &T::DatabaseConf)
      .Field("HeartbeatRegulate", &T::HeartbeatRegulate, "optional")
      .Field("DebugMode", &T::DebugMode, "optional")
      .Field("Metrics", &T::Metrics, "optional")
      .Field("UserLoginLimit", &T::UserLoginLimit, "optional")
      .Field("LocalUserName", &T::LocalUserName, "optional")
      .Field("ClearTokenDataInterval", &T::ClearTokenDataInterval, "default=1h")
      .Field("EnableExitDomainByServer", &T::EnableExitDomainByServer, "default=false")
      .Field("EnablePushUserMessage", &T::EnablePushUserMessage, "default=false")
      .Field("MonitWebApi", &T::MonitWebApi, "optional")
      .Field("PlatformApi", &T::PlatformApi, "optional")
      .Field("InvokeHostNameCompare", &T::InvokeHostNameCompare, "optional")
      .Field("InvokeFilesMonitor", &T::InvokeFilesMonitor, "optional")
      .Field("InvokeFilesProtect", &T::InvokeFilesProtect, "optional");
}

}  // namespace tav::conf
