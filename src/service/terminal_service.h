#pragma once
// The terminal management service: what a terminal should receive in its heartbeat reply (user
// messages not yet delivered to it in their current status, the monitored and protected process
// lists, the file lists when its copy is out of date), and the terminal checks and hostname index
// of the platform's routes. Logs each call with its "method" and arguments; nothing is retried.
#include <boost/asio/awaitable.hpp>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "core/errors/error.h"
#include "core/logger/logger.h"
#include "core/opctx/context.h"
#include "entity/file_management.h"
#include "entity/process_management.h"
#include "entity/terminal.h"
#include "entity/user_message.h"
#include "entity/user_message_record.h"
#include "repo/terminal_repo.h"

namespace tav::service {

class TerminalManagementService {
 public:
  using Ctx = opctx::Context;
  template <class T>
  using Task = boost::asio::awaitable<errors::Result<T>>;
  using ErrTask = boost::asio::awaitable<errors::Error>;

  virtual ~TerminalManagementService() = default;

  // The messages of the account's queue that this terminal has not received in their current status,
  // in queue order, each carrying that status; recorded as delivered before they are returned.
  virtual Task<std::vector<entity::UserMessage>> AssignUserMessageToTerminalByUserAccount(
      const Ctx& ctx, std::string devsn, std::string account) = 0;
  // The list when its version differs from the terminal's; none when they are equal.
  virtual Task<std::optional<entity::FileManagementMessage>> GetFileMonitorMessageByVersion(
      const Ctx& ctx, std::string version) = 0;
  virtual Task<std::optional<entity::FileManagementMessage>> GetFileProtecMessageByVersion(
      const Ctx& ctx, std::string version) = 0;
  // The lists on every call (they carry no version); none when the platform has no names.
  virtual Task<std::optional<entity::ProcessManagementMessage>> GetMonitorProcessList(const Ctx& ctx) = 0;
  virtual Task<std::optional<entity::ProcessManagementMessage>> GetProcessProtectList(const Ctx& ctx) = 0;
  // Refuses with ErrCode 4 a host name that any terminal already has (this one included).
  virtual ErrTask UpdateTerminalHostnameIndex(const Ctx& ctx, entity::TerminalHostnameIndex index) = 0;

  // Passed to the repository as they are.
  virtual Task<std::vector<entity::Terminal>> BatchGetTerminalByDevSns(const Ctx& ctx,
                                                                       std::vector<std::string> devsns) = 0;
  virtual Task<entity::TerminalHostnameIndex> GetTerminalHostnameIndex(const Ctx& ctx, std::string devsn) = 0;
  virtual Task<bool> ExistTerminalByDevSn(const Ctx& ctx, std::string devsn) = 0;
  virtual Task<std::vector<std::string>> BatchGetMessagesByUserAccount(const Ctx& ctx,
                                                                       std::string account) = 0;
  virtual ErrTask BatchDeleteMessagesByUserAccount(const Ctx& ctx, std::string account,
                                                   std::vector<std::string> members) = 0;
  virtual ErrTask BatchPushUserMessageToTerminal(
      const Ctx& ctx, std::vector<entity::UserMessageTerminalRelation> relations) = 0;
};

class termianlService : public TerminalManagementService {
 public:
  termianlService(logger::Logger log, std::shared_ptr<repo::TerminalManagementRepo> repository)
      : log_(std::move(log)), terminalRepo(std::move(repository)) {}

  Task<std::vector<entity::UserMessage>> AssignUserMessageToTerminalByUserAccount(
      const Ctx& ctx, std::string devsn, std::string account) override;
  Task<std::optional<entity::FileManagementMessage>> GetFileMonitorMessageByVersion(
      const Ctx& ctx, std::string version) override;
  Task<std::optional<entity::FileManagementMessage>> GetFileProtecMessageByVersion(
      const Ctx& ctx, std::string version) override;
  Task<std::optional<entity::ProcessManagementMessage>> GetMonitorProcessList(const Ctx& ctx) override;
  Task<std::optional<entity::ProcessManagementMessage>> GetProcessProtectList(const Ctx& ctx) override;
  ErrTask UpdateTerminalHostnameIndex(const Ctx& ctx, entity::TerminalHostnameIndex index) override;
  Task<std::vector<entity::Terminal>> BatchGetTerminalByDevSns(const Ctx& ctx,
                                                               std::vector<std::string> devsns) override;
  Task<entity::TerminalHostnameIndex> GetTerminalHostnameIndex(const Ctx& ctx, std::string devsn) override;
  Task<bool> ExistTerminalByDevSn(const Ctx& ctx, std::string devsn) override;
  Task<std::vector<std::string>> BatchGetMessagesByUserAccount(const Ctx& ctx, std::string account) override;
  ErrTask BatchDeleteMessagesByUserAccount(const Ctx& ctx, std::string account,
                                           std::vector<std::string> members) override;
  ErrTask BatchPushUserMessageToTerminal(const Ctx& ctx,
                                         std::vector<entity::UserMessageTerminalRelation> relations) override;

  // The service's own logger, for callers that log in its name.
  const logger::Logger& Logger() const { return log_; }

 private:
  // The request's logger with the call's "method" and arguments as fields.
  logger::Logger CallLogger(const Ctx& ctx, const char* method, std::vector<logger::Field> args) const;

  logger::Logger log_;
  std::shared_ptr<repo::TerminalManagementRepo> terminalRepo;
};

std::shared_ptr<TerminalManagementService> NewTerminalManagementService(
    std::shared_ptr<repo::TerminalManagementRepo> repository);

}  // namespace tav::service
