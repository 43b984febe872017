// User messages of terminalRepo: the per-user queues, the per-message status hashes and the record of
// which message went to which terminal in which status.
#include <fmt/format.h>
#include <soci/soci.h>

#include <charconv>

#include "entity/err_code.h"
#include "repo/terminal_repo.h"
#include "core/strings/strings.h"

namespace tav::repo {

namespace {
// The writer and both cache lookups build the key here, so a record is found only under the exact
// Id text it was cached with.
std::string RecordCacheKey(const std::string& id) { return kUserMessagePushToTerminalRecordKeyPrefix + id; }
}  // namespace

Task<std::vector<std::string>> terminalRepo::BatchGetMessagesByUserAccount(const Ctx& ctx,
                                                                           std::string account) {
  co_return co_await redisClient->SMembers(kMessagesUserKeyPrefix + account, ctx.Deadline());
}

ErrTask terminalRepo::BatchDeleteMessagesByUserAccount(const Ctx& ctx, std::string account,
                                                       std::vector<std::string> members) {
  // SREM needs at least one member; removing none is done without asking the server.
  if (members.empty()) co_return errors::Error{};
  qredis::Pipeline pipe;
  pipe.Add(qredis::cmd::SRem(kMessagesUserKeyPrefix + account, std::move(members)));
  // Two levels can fail: the exchange as a whole, checked first, and then a single command, whose
  // error arrives as its reply.
  auto replies = co_await redisClient->Exec(pipe, ctx.Deadline());
  if (!replies) co_return replies.error();
  co_return qredis::FirstError(*replies);
}

ErrTask terminalRepo::BatchPushUserMessageToTerminal(
    const Ctx& ctx, std::vector<entity::UserMessageTerminalRelation> relations) {
  if (relations.empty()) co_return errors::Error{};
  qredis::Pipeline pipe;
  for (auto& r : relations) {
    // The message's UUID is the whole key, without a prefix, and GetMessageStatusByUUID reads the
    // status field of this same hash. Relations that share a UUID write one hash, so the last in
    // the batch decides its devsn and status.
    pipe.Add(qredis::KeyCommand({"HMSET", r.UUID, "devsn", r.DevSn, "status", std::to_string(r.Status)}));
  }
  auto replies = co_await redisClient->Exec(pipe, ctx.Deadline());
  if (!replies) co_return replies.error();
  co_return qredis::FirstError(*replies);
}

Task<entity::MessageStatus> terminalRepo::GetMessageStatusByUUID(const Ctx& ctx, std::string uuid) {
  auto text = co_await redisClient->HGet(uuid, "status", ctx.Deadline());
  if (!text) co_return errors::Fail(text.error());
  std::string_view digits = *text;
  // std::from_chars accepts a minus sign but no plus, so "+3" is cut to "3" here. A lone "+" is
  // left whole and fails below.
  if (digits.size() > 1 && digits[0] == '+') digits.remove_prefix(1);
  entity::MessageStatus status = 0;
  auto [end, ec] = std::from_chars(digits.data(), digits.data() + digits.size(), status);
  // The whole text must be one number in range: "12x" parses as 12 but stops before the end, so it
  // is refused, as is an empty text.
  if (ec != std::errc() || end != digits.data() + digits.size() || digits.empty()) {
    co_return errors::Fail(fmt::format("parse status {} of message {}: not an integer", strings::Quote(*text), uuid));
  }
  co_return status;
}

ErrTask terminalRepo::CreateUserMessagePushToTerminalRecord(const Ctx& ctx,
                                                            entity::UserMessagePushToTerminalRecord record) {
  // The row's identity is built from the fields (the same text as Id when Id came from GenerateId);
  // the cache key takes Id as given.
  std::string id = fmt::format("{}:{}:{}", record.UUID, record.DevSn, record.Status);
  auto inserted = co_await dbClient->ExecUntil(ctx.Deadline(),
                                               "INSERT INTO message_to_terminal_record (id) VALUES (?)", id);
  // The wrapped error carries both the general code and the database's own error, so a caller can
  // look for either.
  if (!inserted) {
    errors::Error code = entity::AsError(entity::ErrServerInternal);
    co_return errors::Error::Wrapping(
        fmt::format("{} save messages to terminal record failed {}", code.Text(), inserted.error().Text()),
        {code, inserted.error()});
  }
  // A statement that succeeds without adding a row counts as a failure and returns before the
  // cache is touched, so the cache does not vouch for a row that was not stored.
  if (errors::Error err = database::VerifySqlExecuteResultAffected(inserted)) {
    co_return errors::Errorf(
        "execute sql to save messages to terminal record succeed but no rows affected:{}", err);
  }
  // The empty value is enough, since lookups test only whether the key exists. The row is already
  // stored, so the outcome of this write does not change the result.
  co_await updateCache(ctx, RecordCacheKey(record.Id), "", kRecordCacheLife);
  co_return errors::Error{};
}

Task<bool> terminalRepo::existUserMessagePushToTerminalRecordFromCache(
    const Ctx& ctx, const entity::UserMessagePushToTerminalRecord& record) {
  auto value = co_await redisClient->Get(RecordCacheKey(record.Id), ctx.Deadline());
  if (value) co_return true;  // any value, the empty text included
  // Nil is a definite "not cached" and gives false; other errors are returned as such, and the
  // caller decides what they mean.
  if (qredis::IsNil(value.error())) co_return false;
  co_return errors::Fail(
      errors::Errorf("terminal message record {} info from redis cache failed: {}", record, value.error()));
}

// Rows are inserted under UUID:DevSn:Status, so the id passed in must have that form to match.
Task<bool> terminalRepo::existUserMessagePushToTerminalRecordFromDB(const Ctx& ctx, const std::string& id) {
  // The query text is rebound once, on the first call, and then shared by later ones.
  static const std::string kQuery =
      database::Rebind("SELECT COUNT(1) FROM message_to_terminal_record WHERE id= ? ");
  // The id is copied into the lambda, which then depends on nothing in the caller. COUNT gives one
  // row even when nothing matches, so an absent record reads as 0 rather than as a missing result.
  auto count_work = [id](soci::session& s) {
    long long n = 0;
    s << kQuery, soci::use(id), soci::into(n);
    return n;
  };
  auto count = co_await dbClient->Run(count_work, ctx.Deadline());
  if (!count) {
    co_return errors::Fail(errors::Errorf(
        "execute sql to existUserMessage terminal record from db failed or not exist:{}", count.error()));
  }
  co_return *count > 0;
}

Task<bool> terminalRepo::ExistUserMessagePushToTerminalRecord(
    const Ctx& ctx, entity::UserMessagePushToTerminalRecord record) {
  auto cached = co_await existUserMessagePushToTerminalRecordFromCache(ctx, record);
  if (cached && *cached) co_return true;
  // A cache that cannot answer is a miss: the database decides.
  auto found = co_await existUserMessagePushToTerminalRecordFromDB(ctx, record.Id);
  if (!found) co_return errors::Fail(found.error());
  if (!*found) co_return false;
  // Only a positive answer is cached. An absent record may be inserted later, and a stored "no"
  // would hide it.
  co_await updateCache(ctx, RecordCacheKey(record.Id), "1", kRecordCacheLife);
  co_return true;
}

// Gives a map with an entry for each id found; an id without a row is simply absent, and repeated
// ids share one entry. The caller returns early when it has no misses, so the IN list has at least
// one id.
Task<RecordExistMap> terminalRepo::batchGetUserMessagePushToTerminalRecordFromDB(
    const Ctx& ctx, std::vector<std::string> ids) {
  auto [in, args] = database::BuildInArrayCondition(ids);
  std::string query = database::Rebind("SELECT id FROM message_to_terminal_record WHERE " + ("id IN" + in));
  // The lambda sets this through a reference, which stays valid because the coroutine frame
  // outlives the awaited Run.
  bool ran = false;  // false afterwards: no session could be had, which fails the query as well
  auto found_work = [q = std::move(query), args = std::move(args),
                     &ran](soci::session& s) -> errors::Result<RecordExistMap> {
    ran = true;
    // Declared outside the try blocks so that failures in running the query and failures in
    // reading its rows get different messages; the optional lets it start empty.
    std::optional<soci::rowset<soci::row>> rows;
    try {
      auto prep = (s.prepare << q);
      // soci binds by reference, so the values must outlive the statement; they do, as args
      // belongs to the lambda. One value is bound per placeholder, in list order.
      for (const std::string& a : args) prep, soci::use(a);
      rows.emplace(prep);
    } catch (const std::exception& e) {
      return errors::Fail(
          errors::Errorf("batch get user message terminal records failed: {}", database::FromException(e)));
    }
    RecordExistMap found;
    try {
      // Rows are fetched as the scan advances, so the database can still throw here after the
      // query itself succeeded.
      database::RowsScanner scanner(*rows);
      while (scanner.Next()) {
        std::string id;
        if (errors::Error err = scanner.Scan({&id})) {
          return errors::Fail(
              errors::Errorf("scan row in batch get user message terminal records failed: {}", err));
        }
        found[std::move(id)] = true;
      }
    } catch (const std::exception& e) {
      return errors::Fail(errors::Errorf("scan row in batch get user message terminal records failed: {}",
                                         database::FromException(e)));
    }
    return found;
  };
  auto found = co_await dbClient->Run(found_work, ctx.Deadline());
  // Errors raised inside the lambda already carry their context; only a failure before it ran
  // still needs the prefix.
  if (!found && !ran) {
    co_return errors::Fail(
        errors::Errorf("batch get user message terminal records failed: {}", found.error()));
  }
  co_return found;
}

// Answers from the cache first and sends what is left to the database in one query. In the result,
// a recorded id maps to true and an unrecorded one has no entry, so callers must treat a missing
// key as "no".
Task<RecordExistMap> terminalRepo::BatchExistUserMessagePushToTerminalRecord(
    const Ctx& ctx, std::vector<entity::UserMessagePushToTerminalRecord> records) {
  RecordExistMap exist;
  if (records.empty()) co_return exist;
  // One GET per record, sent together: the heartbeat path asks for many records at once.
  qredis::Pipeline pipe;
  // Replies come back in the order of the commands, which lets the loop below pair reply i with
  // record i.
  for (const auto& r : records) pipe.Add(qredis::cmd::Get(RecordCacheKey(r.Id)));
  auto replies = co_await redisClient->Exec(pipe, ctx.Deadline());

  std::vector<std::string> misses;
  for (std::size_t i = 0; i < records.size(); ++i) {
    // A reply that is nil, an error, or missing because the pipeline failed is a miss; cache
    // failures are not reported, the database answers instead.
    bool hit = replies && i < replies->size() && !(*replies)[i].IsNil() && !(*replies)[i].IsError();
    if (hit) {
      exist[records[i].Id] = true;
    } else {
      // With three records whose replies are a value, nil and an error, the first is settled here
      // and the other two go into one SQL query. If the whole pipeline fails, all the ids go
      // there.
      misses.push_back(records[i].Id);
    }
  }
  if (misses.empty()) co_return exist;

  auto found = co_await batchGetUserMessagePushToTerminalRecordFromDB(ctx, std::move(misses));
  if (!found) co_return errors::Fail(found.error());
  // Database answers join the cache hits in the map. Unlike the single lookup, this path does not
  // write them back to the cache, so the same ids go to SQL again next time unless something else
  // caches them.
  for (auto& [id, yes] : *found) exist[id] = yes;
  co_return exist;
}

}  // namespace tav::repo
