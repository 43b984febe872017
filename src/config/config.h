#pragma once
// The gateway's configuration: the HTTP server's own settings at the top level, then the gateway's
// blocks. Loaded once at start-up and read-only afterwards. The keys, defaults and constraints are
// declared once, in schema.cpp; the member initialisers below are the same defaults, so that a
// default-constructed record is what an empty block gives.
#include <chrono>
#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "core/conf/unknown_key.h"
#include "core/database/config.h"
#include "core/errors/error.h"
#include "core/http/tls_ciphers.h"
#include "core/logger/logger.h"
#include "pkg/qredis/config.h"
#include "rpc/client_conf.h"
#include "zelsdk/config.h"

namespace tav::config {

using std::chrono::nanoseconds;

// Identity-service client (`ZelApi`).
struct ZelApiConfig {
  bool EnableV2ApiAuthorization = false;
  std::string Address = "127.0.0.1:8080";
  std::string AuthApiPath = "/zel/v2/terminal/authorized";
  std::string AuthMethod = "GET";
  std::string ApplyExitDomainTokenApiPath = "/zel/v2/terminal/exit_domain/token";
  std::string ApplyExitDomainTokenMethod = "POST";
  // Bounds of each call to the identity service.
  nanoseconds Timeout = std::chrono::seconds(30);
  uint64_t MaxResponseBytes = uint64_t{16} << 20;
};

// Synchronous task manager (`Sync`).
struct SyncConfig {
  int64_t Retry = 1;
  nanoseconds Timeout = std::chrono::seconds(30);
  nanoseconds RetryInterval = std::chrono::milliseconds(5);
};

// Worker pool (`Pool`): how many tasks may run at once.
struct PoolConfig {
  int64_t Size = 10000;
};

// ID generator (`IDGenerator`; keys algorithm, machine_id, start_timestamp).
struct IDGeneratorConfig {
  uint8_t Algorithm = 0;
  uint16_t MachineId = 0;
  int64_t StartTimestamp = 0;
};

// File copy uploads (`Modules.FileUpload`).
struct FileUploadConfig {
  std::string BasePath = "/home/zizovoz/upload/";
  bool OverwriteFile = false;
  std::string TimeOut = "1";  // a decimal number of hours
  // Owner of every folder and file the storage makes; -1 for both: left as the process makes them.
  int64_t FileOwner = 1109;
  int64_t FileGroup = 1109;
  // Modes, in octal, of the base folder (when the storage makes it), of folders and of files.
  std::string BaseDirMode = "0777";
  std::string DirMode = "0775";
  std::string FileMode = "0664";
  // Bytes of one upload request's body at most, and how long its body may stay silent.
  int64_t MaxUploadBytes = int64_t{8} << 30;
  // Files one upload request may store at most; one more refuses the request (400) and removes the
  // files it stored.
  int64_t MaxFilesPerRequest = 100;
  nanoseconds UploadIdleTimeout = std::chrono::seconds(60);

  // The modes as numbers (validated at load).
  uint32_t BaseDirModeBits() const;
  uint32_t DirModeBits() const;
  uint32_t FileModeBits() const;
};

struct ModulesConfig {
  std::optional<FileUploadConfig> FileUpload;  // absent: uploads are not configured
};

// Database connection (`database-config`, lower-case keys).
struct DatabaseConfig {
  uint16_t Port = 3306;
  nanoseconds Timeout = std::chrono::seconds(10);
  std::string Driver = "mysql";
  std::string Host = "127.0.0.1";
  std::string Database;
  std::string Charset = "utf8";
  std::string Username;
  std::string Password;
  uint64_t Idle = 10;
  uint64_t Maximum = 50;
  nanoseconds Life = std::chrono::hours(3);
  nanoseconds IdleLife = std::chrono::minutes(30);
};

// Heartbeat regulator (`HeartbeatRegulate`).
struct AutomaticRegulateHeartbeat {
  bool Enable = false;
  std::string Driver = "redis";  // redis, memory
  int64_t DefaultLimit = 100;
  int64_t DefaultCycle = 30;
  std::string RedisKeyPrefix;
  std::string RedisCycleKeyName = "ClientHeartbeatCycleTimeSeconds";
  nanoseconds MetricReportInterval = std::chrono::minutes(5);
  std::string RegulateAlgorithm = "one";  // one, fast1, fast2
  int64_t MinimumLimitPerSecond = 1;
  // step: the step algorithm over the per-second limit; slots: each heartbeat claims a second of the
  // coming cycle.
  std::string RegulateMode = "step";
  // How often the per-second limit is re-computed, and how long after start the first time.
  nanoseconds OptimizeInterval = std::chrono::seconds(300);
  nanoseconds StartDelay = std::chrono::milliseconds(200);
};

// Profiling listener (`DebugMode`).
struct DebugModeConfig {
  bool Enable = false;
  std::string ListenOn = "localhost:10203";
};

// The operator listener of the metrics (`Metrics`): the Prometheus text format at Path on ListenOn.
// Counting is on only while it is enabled.
struct MetricsConfig {
  bool Enable = false;
  std::string ListenOn = "localhost:9101";
  std::string Path = "/metrics";
};

// Web platform relays (`MonitWebApi`).
struct MonitWebApiConfig {
  std::string PolicyAddress = "http://127.0.0.1:5000";
  std::string PolicyPath = "/publishStrategyToHost";
  std::string PolicyMethod = "POST";
  std::string UsbApprovalAddress = "http://127.0.0.1:5000";
  std::string UsbApprovalPath = "/addUsbApproval";
  std::string UsbApprovalMethod = "POST";
  // Bounds of each call to the web application.
  nanoseconds Timeout = std::chrono::seconds(30);
  uint64_t MaxResponseBytes = uint64_t{16} << 20;
};

// Who may call the platform routes under "/v2/api" (`PlatformApi`). With neither key set the routes
// are open to any caller; with one or both set, a caller must meet every one that is set.
struct PlatformApiConfig {
  // Networks ("10.0.0.0/8", "2001:db8::/32") or single addresses the connection's peer must be in.
  std::vector<std::string> AllowedNetworks;
  // The token callers send as "Authorization: Bearer <token>".
  std::string BearerToken;
};

struct Config {
  // HTTP server settings.
  std::string Name;
  std::string Mode = "pro";  // dev, test, rt and pre turn off load shedding and statistics reports
  logger::LogConf Log;
  std::string Host = "0.0.0.0";
  int64_t Port = 0;
  int64_t Timeout = 3000;      // request time-out, milliseconds
  int64_t MaxConns = 10000;    // open connections at most
  int64_t MaxBytes = 1048576;  // request body bytes at most
  // Limits on what a client may take of the server (docs/configuration.md, "Hostile clients").
  int64_t MaxHeaderBytes = 65536;  // request line and header bytes at most
  int64_t MaxOpenConns = 0;        // open connections at most; 0: open-file limit less 256; -1: none
  nanoseconds IdleTimeout = std::chrono::seconds(75);        // waiting for a request's first byte
  nanoseconds ReadHeaderTimeout = std::chrono::seconds(10);  // first byte to the end of the headers
  nanoseconds ReadBodyTimeout = std::chrono::seconds(60);    // end of the headers to the end of the body
  nanoseconds ReadIdleTimeout = std::chrono::seconds(10);    // any one silence within a request
  int64_t CpuThreshold = 900;  // load shedding at this CPU use, in thousandths (pro mode; 0: none)
  bool Verbose = false;        // log every request
  std::string CertFile;        // TLS on the listener when both files are given
  std::string KeyFile;
  // The cipher suites offered with TLS 1.2 (an OpenSSL cipher list).
  std::string TlsCiphers = http::kDefaultTlsCiphers;
  int64_t Threads = 0;           // I/O threads; 0: one per core
  int64_t BlockingThreads = 32;  // threads for blocking work (SQL, outbound HTTP, files)
  // Grace time for requests in flight when a termination signal arrives.
  nanoseconds ShutdownWaitTime = std::chrono::milliseconds(5500);

  // Gateway settings.
  qredis::Config Redis;
  rpc::RpcClientConf ManagementRpc;
  rpc::RpcClientConf MonitorRpc;
  ZelApiConfig ZelApi;
  SyncConfig Sync;
  PoolConfig Pool;
  nanoseconds EtcdLeaseTimeout = std::chrono::seconds(30);
  IDGeneratorConfig IDGenerator;
  ModulesConfig Modules;
  DatabaseConfig DatabaseConf;  // key database-config
  AutomaticRegulateHeartbeat HeartbeatRegulate;
  DebugModeConfig DebugMode;
  MetricsConfig Metrics;
  int64_t UserLoginLimit = 0;  // login tokens kept per user; 0: none recorded
  std::string LocalUserName;   // the terminals' local account, exempt from login tokens
  nanoseconds ClearTokenDataInterval = std::chrono::hours(1);
  bool EnableExitDomainByServer = false;
  bool EnablePushUserMessage = false;
  MonitWebApiConfig MonitWebApi;
  PlatformApiConfig PlatformApi;
  bool InvokeHostNameCompare = false;  // accepted; nothing reads it
  bool InvokeFilesMonitor = false;
  bool InvokeFilesProtect = false;

  // The database layer's settings from `database-config`, compatibility mode on. A new record each call.
  database::Config GetDatabaseConfig() const;
  // The identity-service client's settings from `ZelApi`.
  zelsdk::Config GetZelApiConfig() const;
};

// Reads and checks the file; the error says what is wrong and names the key. Keys that no setting
// declares do not refuse the file: they are listed in unknown when it is given.
errors::Result<Config> LoadConfig(const std::string& path, std::vector<conf::UnknownKey>* unknown = nullptr);

// Whether the framework's load shedding applies: only in the "pro" mode, and not with a CpuThreshold
// of 0.
bool SheddingEnabled(const Config& c);

}  // namespace tav::config
