// termianlService: the pass-through operations, the process lists and the hostname index. The user
// messages are in terminal_message_service.cpp, the file lists in file_mgr_service.cpp.
#include "service/terminal_service.h"

#include <fmt/format.h>
#include <fmt/ranges.h>

#include "core/database/database.h"
#include "entity/err_code.h"

namespace tav::service {

// The global logger becomes the service's own, the one Logger() hands out. The operations do not
// write to it: they log through the request's logger, which CallLogger takes from the context.
std::shared_ptr<TerminalManagementService> NewTerminalManagementService(
    std::shared_ptr<repo::TerminalManagementRepo> repository) {
  return std::make_shared<termianlService>(logger::Global(), std::move(repository));
}

// Takes args by value so that it can put "method" in front of them; the operation's name therefore
// comes before its arguments in the field list.
logger::Logger termianlService::CallLogger(const Ctx& ctx, const char* method,
                                           std::vector<logger::Field> args) const {
  args.insert(args.begin(), logger::F("method", method));
  return ctx.Logger().WithFields(std::move(args));
}

// The pattern of the pass-through operations: build the logger, await the repository, log a
// failure and return the result unchanged, whether value or error. The log fields are made first
// because the argument is moved into the repository call and must not be read after it.
TerminalManagementService::Task<std::vector<entity::Terminal>> termianlService::BatchGetTerminalByDevSns(
    const Ctx& ctx, std::vector<std::string> devsns) {
  auto log = CallLogger(ctx, "BatchGetTerminalByDevSns", {logger::F("devsns", fmt::format("{}", devsns))});
  log.Debugf("BatchGetTerminalByDevSns");
  auto terminals = co_await terminalRepo->BatchGetTerminalByDevSns(ctx, std::move(devsns));
  if (!terminals) log.Errorf("BatchGetTerminalByDevSns failed, err:{}", terminals.error());
  co_return terminals;
}

TerminalManagementService::Task<entity::TerminalHostnameIndex> termianlService::GetTerminalHostnameIndex(
    const Ctx& ctx, std::string devsn) {
  auto log = CallLogger(ctx, "GetTerminalHostnameIndex", {logger::F("devsn", devsn)});
  log.Debugf("GetTerminalHostnameIndex");
  auto index = co_await terminalRepo->GetTerminalHostnameIndex(ctx, std::move(devsn));
  if (!index) log.Errorf("GetTerminalHostnameIndex failed, err:{}", index.error());
  co_return index;
}

// There are three outcomes: true, false, or an error when the lookup itself failed. A caller must
// test the result before reading the bool, or a failed lookup could pass for an answer.
TerminalManagementService::Task<bool> termianlService::ExistTerminalByDevSn(const Ctx& ctx,
                                                                            std::string devsn) {
  auto log = CallLogger(ctx, "ExistTerminalByDevSn", {logger::F("devsn", devsn)});
  log.Debugf("ExistTerminalByDevSn");
  auto exist = co_await terminalRepo->ExistTerminalByDevSn(ctx, std::move(devsn));
  if (!exist) log.Errorf("ExistTerminalByDevSn failed, err:{}", exist.error());
  co_return exist;
}

// The strings are the queue's members as stored. AssignUserMessageToTerminalByUserAccount reads
// the same repository method and decodes each member with UserMessage::FromJson; no decoding
// happens here, so a member that is not valid JSON is returned as well.
TerminalManagementService::Task<std::vector<std::string>> termianlService::BatchGetMessagesByUserAccount(
    const Ctx& ctx, std::string account) {
  auto log = CallLogger(ctx, "BatchGetMessagesByUserAccount", {logger::F("user_account", account)});
  log.Debugf("BatchGetMessagesByUserAccount");
  auto members = co_await terminalRepo->BatchGetMessagesByUserAccount(ctx, std::move(account));
  if (!members) log.Errorf("BatchGetMessagesByUserAccount failed, err:{}", members.error());
  co_return members;
}

TerminalManagementService::ErrTask termianlService::BatchDeleteMessagesByUserAccount(
    const Ctx& ctx, std::string account, std::vector<std::string> members) {
  // Both arguments are moved away in the repository call below, so their text has to be taken for
  // the log before it.
  auto log =
      CallLogger(ctx, "BatchDeleteMessagesByUserAccount",
                 {logger::F("user_account", account), logger::F("members", fmt::format("{}", members))});
  log.Debugf("BatchDeleteMessagesByUserAccount");
  errors::Error err =
      co_await terminalRepo->BatchDeleteMessagesByUserAccount(ctx, std::move(account), std::move(members));
  if (err) log.Errorf("BatchDeleteMessagesByUserAccount failed, err:{}", err);
  co_return err;
}

// AssignUserMessageToTerminalByUserAccount calls the repository's method of this name directly, so
// a check or step added here would not apply to the messages assigned during a heartbeat.
TerminalManagementService::ErrTask termianlService::BatchPushUserMessageToTerminal(
    const Ctx& ctx, std::vector<entity::UserMessageTerminalRelation> relations) {
  auto log = CallLogger(ctx, "BatchPushUserMessageToTerminal",
                        {logger::F("relations", fmt::format("[{}]", fmt::join(relations, " ")))});
  log.Debugf("BatchPushUserMessageToTerminal");
  errors::Error err = co_await terminalRepo->BatchPushUserMessageToTerminal(ctx, std::move(relations));
  if (err) log.Errorf("BatchPushUserMessageToTerminal failed, err:{}", err);
  co_return err;
}

// Ends in one of three ways: an error, no message, or the message generated from the list. A
// missing row only lowers the level of the log entry; the caller still receives it as an error and
// has to tell it from a real failure itself.
TerminalManagementService::Task<std::optional<entity::ProcessManagementMessage>>
termianlService::GetMonitorProcessList(const Ctx& ctx) {
  auto log = CallLogger(ctx, "GetMonitorProcessList", {});
  log.Debugf("GetMonitorProcessList");
  auto list = co_await terminalRepo->GetMonitorProcessList(ctx);
  if (!list) {
    // No list set up for the whole fleet is the common case (every heartbeat asks): routine.
    if (database::IsNoRows(list.error())) {
      log.RoutineErrorf("GetMonitorProcessList failed, err:{}", list.error());
    } else {
      log.Errorf("GetMonitorProcessList failed, err:{}", list.error());
    }
    co_return errors::Fail(list.error());
  }
  // The result was tested for failure above; this tests the value inside it, which may be empty
  // even on success. Without this step the next line would dereference nothing.
  if (!*list) co_return std::nullopt;
  co_return (*list)->GenerateMessage();
}

// Follows the same steps as GetMonitorProcessList on the repository's protected list, including
// the routine log entry for a missing row. A change to how one treats errors or empty lists most
// likely belongs in both.
TerminalManagementService::Task<std::optional<entity::ProcessManagementMessage>>
termianlService::GetProcessProtectList(const Ctx& ctx) {
  auto log = CallLogger(ctx, "GetProcessProtectList", {});
  log.Debugf("GetProcessProtectList");
  auto list = co_await terminalRepo->GetProcessProtectList(ctx);
  if (!list) {
    // No list set up for the whole fleet is the common case (every heartbeat asks): routine.
    if (database::IsNoRows(list.error())) {
      log.RoutineErrorf("GetProcessProtectList failed, err:{}", list.error());
    } else {
      log.Errorf("GetProcessProtectList failed, err:{}", list.error());
    }
    co_return errors::Fail(list.error());
  }
  if (!*list) co_return std::nullopt;
  co_return (*list)->GenerateMessage();
}

// Looks the host name up first and writes the index only when no terminal has it. For example, if
// a terminal named "pc-1" sends "pc-1" again, the lookup finds its own entry and the call ends in
// ErrTerminalAlreadyExist with nothing written.
TerminalManagementService::ErrTask termianlService::UpdateTerminalHostnameIndex(
    const Ctx& ctx, entity::TerminalHostnameIndex index) {
  auto log = CallLogger(ctx, "UpdateTerminalHostnameIndex",
                        {logger::F("devsn", index.Devsn), logger::F("hostname", index.HostName)});
  log.Debugf("UpdateTerminalHostnameIndex");
  auto taken = co_await terminalRepo->ExistTerminalHostname(ctx, index.HostName);
  // A failed lookup ends the call before the write: not knowing whether the name is taken does not
  // count as free.
  if (!taken) co_return taken.error();
  // Host names are unique across the fleet; renaming a terminal to the name it has is refused too.
  if (*taken) {
    log.Errorf("terminal hostname[{}] already exist...", index.HostName);
    co_return entity::AsError(entity::ErrTerminalAlreadyExist);
  }
  // The index is moved only here, after the lookup and the log entries have finished with its
  // HostName.
  errors::Error err = co_await terminalRepo->UpdateTerminalHostnameIndex(ctx, std::move(index));
  if (err) log.Errorf("UpdateTerminalHostnameIndex failed, err:{}", err);
  co_return err;
}

}  // namespace tav::service
