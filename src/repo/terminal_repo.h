#pragma once
// The gateway's access to the terminal-side data the platform keeps in SQL and Redis: the register
// of terminals (`terminal_host`), the record of user messages delivered to terminals
// (`message_to_terminal_record`, with a Redis cache in front), the per-user message queues and the
// per-message status hashes, the monitored and protected process lists (`monitor_config`,
// `process_protect_config`), the monitored and protected file lists (Redis hashes "fileMonitor" and
// "fileProtect") and the hostname index (`terminal_host.zel_fqdn` with a Redis cache).
//
// Most of it is written by other services of the platform; the gateway writes only the delivery
// records and their cache, the status hashes of the notifications it delivers, `zel_fqdn` and the
// hostname cache. Every operation takes the request's context: its deadline bounds the Redis calls and
// its logger carries the request's trace. SQL runs on the blocking pool, never on an I/O thread; the
// function handed to DB::Run is always a named local, since GCC 12 destroys a lambda twice when it
// is a temporary of a co_await expression.
#include <boost/asio/awaitable.hpp>
#include <chrono>
#include <memory>
#include <optional>
#include <string>
#include <unordered_map>
#include <vector>

#include "core/database/database.h"
#include "core/errors/error.h"
#include "core/opctx/context.h"
#include "entity/file_management.h"
#include "entity/message_status.h"
#include "entity/process_management.h"
#include "entity/terminal.h"
#include "entity/user_message_record.h"
#include "pkg/qredis/redis.h"

namespace tav::repo {

namespace asio = boost::asio;
using Ctx = opctx::Context;
template <class T>
using Task = asio::awaitable<errors::Result<T>>;
using ErrTask = asio::awaitable<errors::Error>;

// Record id → true for the delivery records that exist; an id that is absent does not exist.
using RecordExistMap = std::unordered_map<std::string, bool>;

// Redis keys and lifetimes.
inline constexpr const char* kUserMessagePushToTerminalRecordKeyPrefix = "userMessagePushToTerminalRecord:";
inline constexpr const char* kMessagesUserKeyPrefix = "MessagesUser:";
inline constexpr const char* kHostNameKeySuffix = ":HostName";
inline constexpr const char* kFileMonitorKey = "fileMonitor";
inline constexpr const char* kFileProtectKey = "fileProtect";
inline constexpr std::chrono::hours kRecordCacheLife{1};
inline constexpr std::chrono::hours kHostnameCacheLife{1};
// Devsns per query of BatchGetTerminalByDevSns; a larger group is asked in slices of this size.
inline constexpr size_t kMaxDevsnsPerQuery = 1000;

class TerminalManagementRepo {
 public:
  virtual ~TerminalManagementRepo() = default;

  // SREM of the members from the account's queue, in one round trip.
  virtual ErrTask BatchDeleteMessagesByUserAccount(const Ctx& ctx, std::string account,
                                                   std::vector<std::string> members) = 0;
  // Which of the records exist: from the cache where it answers, then one IN-query for all misses.
  // The database's answers are not written back to the cache.
  virtual Task<RecordExistMap> BatchExistUserMessagePushToTerminalRecord(
      const Ctx& ctx, std::vector<entity::UserMessagePushToTerminalRecord> records) = 0;
  // The members of "MessagesUser:" + account, in no promised order; none for a missing queue.
  virtual Task<std::vector<std::string>> BatchGetMessagesByUserAccount(const Ctx& ctx,
                                                                       std::string account) = 0;
  // The terminals of the devsns (every terminal for an empty list), in the database's order within
  // each slice of kMaxDevsnsPerQuery devsns; no entry for an unknown devsn, one for a devsn listed
  // twice.
  virtual Task<std::vector<entity::Terminal>> BatchGetTerminalByDevSns(const Ctx& ctx,
                                                                       std::vector<std::string> devsns) = 0;
  // One HMSET per relation on the hash keyed by the message UUID (fields "devsn" and "status"), all in
  // one pipeline; the hashes get no lifetime.
  virtual ErrTask BatchPushUserMessageToTerminal(
      const Ctx& ctx, std::vector<entity::UserMessageTerminalRelation> relations) = 0;
  // Inserts the record and caches it (empty value, 1 hour).
  virtual ErrTask CreateUserMessagePushToTerminalRecord(const Ctx& ctx,
                                                        entity::UserMessagePushToTerminalRecord record) = 0;
  virtual Task<bool> ExistTerminalByDevSn(const Ctx& ctx, std::string devsn) = 0;
  // A database failure is ErrCode 7.
  virtual Task<bool> ExistTerminalHostname(const Ctx& ctx, std::string hostname) = 0;
  // Cache first; a record found only in the database is cached as "1" for an hour.
  virtual Task<bool> ExistUserMessagePushToTerminalRecord(const Ctx& ctx,
                                                          entity::UserMessagePushToTerminalRecord record) = 0;
  // A missing hash gives an empty record; undecodable "filenames" is logged and left absent.
  virtual Task<entity::FileManagementData> GetFileMonitorDataContent(const Ctx& ctx) = 0;
  // The "version" field; a missing hash or field is the client's nil result.
  virtual Task<std::string> GetFileMonitorDataVersion(const Ctx& ctx) = 0;
  virtual Task<entity::FileManagementData> GetFileProtectDataContent(const Ctx& ctx) = 0;
  virtual Task<std::string> GetFileProtectDataVersion(const Ctx& ctx) = 0;
  // The "status" field of the message's hash as an integer; missing or not an integer is an error.
  virtual Task<entity::MessageStatus> GetMessageStatusByUUID(const Ctx& ctx, std::string uuid) = 0;
  // The 'processes' row of `monitor_config` split at ","; none for a NULL or empty value; a missing
  // row is the SQL layer's no-rows error.
  virtual Task<std::optional<entity::ProcessMonitorConfig>> GetMonitorProcessList(const Ctx& ctx) = 0;
  // The non-NULL names of `process_protect_config`; none when there are none.
  virtual Task<std::optional<entity::ProcessProtectConfig>> GetProcessProtectList(const Ctx& ctx) = 0;
  // Cache first (devsn + ":HostName"), else `zel_fqdn`, cached for an hour; a database failure, no
  // row or a NULL host name is ErrCode 7.
  virtual Task<entity::TerminalHostnameIndex> GetTerminalHostnameIndex(const Ctx& ctx, std::string devsn) = 0;
  // Writes `zel_fqdn` (an unknown devsn is not an error) and the cache entry, also for a devsn the
  // register does not hold.
  virtual ErrTask UpdateTerminalHostnameIndex(const Ctx& ctx, entity::TerminalHostnameIndex index) = 0;
};

// The repository over the process's shared database handle and Redis client. Stateless besides the
// two handles; safe for concurrent use.
class terminalRepo : public TerminalManagementRepo {
 public:
  terminalRepo(std::shared_ptr<database::DB> db, std::shared_ptr<qredis::Redis> redis)
      : dbClient(std::move(db)), redisClient(std::move(redis)) {}

  ErrTask BatchDeleteMessagesByUserAccount(const Ctx& ctx, std::string account,
                                           std::vector<std::string> members) override;
  Task<RecordExistMap> BatchExistUserMessagePushToTerminalRecord(
      const Ctx& ctx, std::vector<entity::UserMessagePushToTerminalRecord> records) override;
  Task<std::vector<std::string>> BatchGetMessagesByUserAccount(const Ctx& ctx, std::string account) override;
  Task<std::vector<entity::Terminal>> BatchGetTerminalByDevSns(const Ctx& ctx,
                                                               std::vector<std::string> devsns) override;
  ErrTask BatchPushUserMessageToTerminal(const Ctx& ctx,
                                         std::vector<entity::UserMessageTerminalRelation> relations) override;
  ErrTask CreateUserMessagePushToTerminalRecord(const Ctx& ctx,
                                                entity::UserMessagePushToTerminalRecord record) override;
  Task<bool> ExistTerminalByDevSn(const Ctx& ctx, std::string devsn) override;
  Task<bool> ExistTerminalHostname(const Ctx& ctx, std::string hostname) override;
  Task<bool> ExistUserMessagePushToTerminalRecord(const Ctx& ctx,
                                                  entity::UserMessagePushToTerminalRecord record) override;
  Task<entity::FileManagementData> GetFileMonitorDataContent(const Ctx& ctx) override;
  Task<std::string> GetFileMonitorDataVersion(const Ctx& ctx) override;
  Task<entity::FileManagementData> GetFileProtectDataContent(const Ctx& ctx) override;
  Task<std::string> GetFileProtectDataVersion(const Ctx& ctx) override;
  Task<entity::MessageStatus> GetMessageStatusByUUID(const Ctx& ctx, std::string uuid) override;
  Task<std::optional<entity::ProcessMonitorConfig>> GetMonitorProcessList(const Ctx& ctx) override;
  Task<std::optional<entity::ProcessProtectConfig>> GetProcessProtectList(const Ctx& ctx) override;
  Task<entity::TerminalHostnameIndex> GetTerminalHostnameIndex(const Ctx& ctx, std::string devsn) override;
  ErrTask UpdateTerminalHostnameIndex(const Ctx& ctx, entity::TerminalHostnameIndex index) override;

 private:
  // The cache step of the record lookups: true for any cached value (the empty text included),
  // false for no key, an error for any other Redis failure.
  Task<bool> existUserMessagePushToTerminalRecordFromCache(
      const Ctx& ctx, const entity::UserMessagePushToTerminalRecord& record);
  Task<bool> existUserMessagePushToTerminalRecordFromDB(const Ctx& ctx, const std::string& id);
  // The ids of those given that have a record, by one IN-query.
  Task<RecordExistMap> batchGetUserMessagePushToTerminalRecordFromDB(const Ctx& ctx,
                                                                     std::vector<std::string> ids);
  // SET key value with the lifetime; the outcome is ignored: a cache write never fails an operation.
  asio::awaitable<void> updateCache(const Ctx& ctx, std::string key, std::string value,
                                    std::chrono::milliseconds lifetime);
  Task<entity::FileManagementData> getFileDataContent(const Ctx& ctx, const char* key);
  Task<std::string> getFileDataVersion(const Ctx& ctx, const char* key);

  std::shared_ptr<database::DB> dbClient;
  std::shared_ptr<qredis::Redis> redisClient;
};

std::shared_ptr<TerminalManagementRepo> NewTerminalManagementRepo(std::shared_ptr<database::DB> db,
                                                                  std::shared_ptr<qredis::Redis> redis);

}  // namespace tav::repo
