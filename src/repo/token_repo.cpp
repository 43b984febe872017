/*
 * Keeps one kind of terminal token in the SQL table terminal_exitdomain_token and uses Redis only
 * for a marker saying that a terminal has none. Tokens themselves are never cached, so a lookup
 * that finds no marker is answered by the database, and one that finds no row leaves the marker
 * behind. Single inserts and batch writes store their rows first and delete the markers
 * afterwards. Each database job is a named lambda handed to the database handle with the request's
 * deadline. Failures are mostly logged here and turned into a general error code, while failed
 * marker writes and deletes are only logged.
 */
#include "repo/token_repo.h"

#include <algorithm>
#include <utility>

#include "entity/err_code.h"

namespace tav::repo {

namespace {

using database::TimePoint;

class tokenRepo : public TokenRepo {
 public:
  tokenRepo(std::shared_ptr<database::DB> db, std::shared_ptr<qredis::Redis> redis)
      : db_(std::move(db)), redis_(std::move(redis)) {}

  // Inserts without looking for an existing row, so a second call for the same terminal can add a
  // second row; GetTokenByDevSn then picks between them. A database failure is returned as it
  // came, unlike in the delete and update methods, which replace it with
  // ErrDatabaseOperatorFailed.
  ErrTask CreateToken(const Ctx& ctx, std::optional<Token> token) override {
    if (!token) co_return errors::Error::New("create token dto nil");
    // Copied before the token is moved into the lambda below, because the log lines and the cache
    // key still need it afterwards.
    const std::string devsn = token->DevSn;
    auto insert = [t = std::move(*token)](soci::session& s) -> database::ExecResult {
      // SOCI binds by reference, so this local has to outlive the execute call below.
      std::tm expire = database::ToLocalTm(t.ExpireTime);
      soci::statement st =
          (s.prepare << database::Rebind(
               "INSERT INTO terminal_exitdomain_token (devsn, expire_time, token) VALUES (?, ?, ?);"),
           soci::use(t.DevSn), soci::use(expire), soci::use(t.Token));
      st.execute(true);
      return static_cast<int64_t>(st.get_affected_rows());
    };
    auto res = co_await db_->Run(insert, ctx.Deadline());
    if (!res) co_return res.error();
    if (*res == 0) ctx.Logger().Infof("CreateToken {} not affected rows", devsn);
    // The marker goes only after the row is in. Deleted earlier, it could be set again by a lookup
    // running between the two steps, and would then hide the new token until it expired. A failed
    // delete does not fail the call, since the token is already stored.
    std::vector<std::string> keys{getCacheKey(devsn)};
    auto del = co_await redis_->Del(std::move(keys), ctx.Deadline());
    if (!del) ctx.Logger().Errorf("delete not-exist marker of {} failed: {}", devsn, del.error());
    co_return errors::Error();
  }

  // Redis is left alone: no token is cached there, and the next lookup that finds no row sets the
  // marker itself. Deleting a terminal without a token succeeds and is only logged.
  ErrTask DeleteToken(const Ctx& ctx, std::string devsn) override {
    auto res = co_await db_->ExecUntil(ctx.Deadline(),
                                       "DELETE FROM terminal_exitdomain_token WHERE devsn = ?", devsn);
    if (!res) {
      ctx.Logger().Errorf("DeleteToken {} failed: {}", devsn, res.error());
      co_return entity::AsError(entity::ErrDatabaseOperatorFailed);
    }
    if (*res == 0) ctx.Logger().Infof("DeleteToken {} not affected rows", devsn);
    co_return errors::Error();
  }

  // The time condition protects a token renewed in the meantime. With before at 12:00, a row
  // expiring at 11:59 is deleted, while one expiring at exactly 12:00 or later stays.
  ErrTask DeleteExpiredToken(const Ctx& ctx, std::string devsn,
                             std::chrono::system_clock::time_point before) override {
    // Bound as a time, like the insert binds expire_time.
    const std::tm before_at = database::ToLocalTm(before);
    auto res = co_await db_->ExecUntil(
        ctx.Deadline(), "DELETE FROM terminal_exitdomain_token WHERE devsn = ? AND expire_time < ?", devsn,
        before_at);
    if (!res) {
      ctx.Logger().Errorf("DeleteExpiredToken {} failed: {}", devsn, res.error());
      co_return entity::AsError(entity::ErrDatabaseOperatorFailed);
    }
    if (*res == 0) ctx.Logger().Infof("DeleteExpiredToken {} not affected rows", devsn);
    co_return errors::Error();
  }

  Task<Token> GetTokenByDevSn(const Ctx& ctx, std::string devsn) override {
    const std::string key = getCacheKey(devsn);
    auto cached = co_await redis_->Get(key, ctx.Deadline());
    // Only the exact marker text ends the lookup here. A missing key, a Redis failure or any other
    // value falls through to the database, so a Redis outage costs a query but not the answer.
    if (cached && *cached == kTerminalExitDomainTokenNotExist) {
      co_return errors::Fail(entity::AsError(entity::ErrExitDomainTokenNotExist));
    }
    auto query = [&devsn](soci::session& s) -> errors::Result<Token> {
      std::string col_devsn, token;
      std::tm expire{}, create{}, update{};
      // Every column gets an indicator because SOCI throws when it reads a NULL without one. A
      // NULL column then just leaves its field of the token unset.
      soci::indicator i_devsn = soci::i_null, i_token = soci::i_null, i_expire = soci::i_null,
                      i_create = soci::i_null, i_update = soci::i_null;
      // Rows are expected one per terminal; where a terminal has several (an insert raced another),
      // the one written last is its token.
      s << database::Rebind(
          "SELECT devsn,token,expire_time,create_at,update_at FROM terminal_exitdomain_token WHERE devsn = ? "
          "ORDER BY update_at DESC, create_at DESC, expire_time DESC LIMIT 1"),
          soci::use(devsn), soci::into(col_devsn, i_devsn), soci::into(token, i_token),
          soci::into(expire, i_expire), soci::into(create, i_create), soci::into(update, i_update);
      if (!s.got_data()) return errors::Fail(database::ErrNoRows);
      Token t;
      t.DevSn = devsn;
      if (i_token == soci::i_ok) t.Token = token;
      if (i_expire == soci::i_ok) t.ExpireTime = database::FromLocalTm(expire);
      if (i_create == soci::i_ok) t.CreateTime = database::FromLocalTm(create);
      if (i_update == soci::i_ok) t.UpdateTime = database::FromLocalTm(update);
      return t;
    };
    auto row = co_await db_->Run(query, ctx.Deadline());
    if (row) co_return row;
    // Only a proven absence of rows sets the marker. Other database failures are returned
    // unchanged below, since a marker set for them would deny a token that may well exist.
    if (database::IsNoRows(row.error())) {
      auto set = co_await redis_->Set(key, kTerminalExitDomainTokenNotExist,
                                      std::chrono::milliseconds(kTerminalExitDomainTokenNotExistLife),
                                      ctx.Deadline());
      if (!set) ctx.Logger().Errorf("set not-exist marker of {} failed: {}", devsn, set.error());
      co_return errors::Fail(entity::AsError(entity::ErrExitDomainTokenNotExist));
    }
    ctx.Logger().Errorf("query token of \"{}\" failed: {}", devsn, row.error());
    co_return row;
  }

  // Gives the subset of the devsns that have at least one row. An empty list runs no statement and
  // gives an empty set, and a devsn repeated in different slices is merged by the set.
  Task<std::unordered_set<std::string>> BatchExistTokenByDevSns(const Ctx& ctx,
                                                                std::vector<std::string> devsns) override {
    auto exist_work = [&devsns](soci::session& s) -> std::unordered_set<std::string> {
      std::unordered_set<std::string> found;
      // The last slice may be shorter: with a limit of 3 and 7 devsns the slices are [0,3), [3,6)
      // and [6,7).
      for (size_t at = 0; at < devsns.size(); at += kMaxTokensPerStatement) {
        const std::vector<std::string> slice(
            devsns.begin() + at, devsns.begin() + std::min(devsns.size(), at + kMaxTokensPerStatement));
        auto [in, values] = database::BuildInArrayCondition(slice);
        auto prep = (s.prepare << database::Rebind(
                         "SELECT DISTINCT devsn FROM terminal_exitdomain_token WHERE devsn IN" + in));
        // The values are bound by reference, so they must stay in place until the rowset below has
        // run and been read.
        for (const std::string& v : values) prep, soci::use(v);
        soci::rowset<std::string> rows(prep);
        for (const std::string& d : rows) found.insert(d);
      }
      return found;
    };
    auto found = co_await db_->Run(exist_work, ctx.Deadline());
    if (!found) {
      ctx.Logger().Errorf("query tokens of {} terminals failed: {}", devsns.size(), found.error());
      co_return errors::Fail(entity::AsError(entity::ErrDatabaseOperatorFailed));
    }
    co_return std::move(*found);
  }

  // Stores the same token and expiry for all the writes, in list order, and stops at the first one
  // that cannot be stored. The result is empty on success; otherwise it tells how far the list
  // got.
  boost::asio::awaitable<std::optional<TokenWriteFailure>> BatchWriteToken(
      const Ctx& ctx, std::vector<TokenWrite> writes, std::string token,
      std::chrono::system_clock::time_point expire) override {
    if (writes.empty()) co_return std::nullopt;
    std::tm expire_at = database::ToLocalTm(expire);
    // Set by the lambda and read after the run, also when the run fails; it moves only once a
    // slice is committed or a single write has gone through.
    size_t done = 0;  // writes stored
    auto write_work = [&writes, &token, &expire_at, &done](soci::session& s) {
      for (size_t at = 0; at < writes.size(); at += kMaxTokensPerStatement) {
        const size_t end = std::min(writes.size(), at + kMaxTokensPerStatement);
        // The error is dropped because the retry meets it again at the write that causes it. With
        // a limit of 3, if [3,6) fails because of write 4, the retry stores write 3, sets done to
        // 4 and throws at write 4; writes 5 and later are not tried.
        try {
          soci::transaction tr(s);
          WriteSlice(s, writes, at, end, token, expire_at);
          tr.commit();
          done = end;
          continue;
        } catch (const std::exception&) {
          // Rolled back when the transaction went: the slice again, one terminal at a time.
        }
        for (size_t i = at; i < end; ++i) {
          WriteSlice(s, writes, i, i + 1, token, expire_at);
          done = i + 1;
        }
      }
    };
    auto res = co_await db_->Run(write_work, ctx.Deadline());
    std::vector<std::string> stored;
    for (size_t i = 0; i < done; ++i) stored.push_back(writes[i].DevSn);
    // Done before the result is checked, because the writes stored ahead of a failure remain in
    // the table and their markers would hide them.
    co_await clearMarkers(ctx, stored);
    if (res) co_return std::nullopt;
    // The stored count doubles as the index of the first write not stored. Only an update's error
    // is logged and replaced by the general code; an insert's error reaches the caller as it is.
    TokenWriteFailure failure{done, writes[done].Update, res.error()};
    if (failure.Update) {
      ctx.Logger().Errorf("BatchWriteToken update of {} failed: {}", writes[done].DevSn, res.error());
      failure.Err = entity::AsError(entity::ErrDatabaseOperatorFailed);
    }
    co_return failure;
  }

  // Lists tokens expiring strictly before the filter's time. A row with a NULL devsn or token is
  // skipped, and a failure midway discards the rows already read.
  Task<std::vector<Token>> ListTokensByFilter(const Ctx& ctx,
                                              entity::TerminalExitDomainTokenFilter filter) override {
    // Used only in the failure log; the query binds the time value below.
    const std::string expire_text = entity::RFC3339Nano(filter.ExpireTime);
    // Bound as a time, the way the insert writes expire_time: text would be compared with the
    // DATETIME column by the server's own conversion rules, not as the instant it names.
    const std::tm expire_at = database::ToLocalTm(filter.ExpireTime);
    // The failure texts differ for the query and for reading its rows.
    struct Listed {
      std::vector<Token> tokens;
      errors::Error scan_err;
    };
    auto query = [expire_at, at = filter.ExpireTime](soci::session& s) mutable -> errors::Result<Listed> {
      soci::rowset<soci::row> rows =
          (s.prepare << database::Rebind(
               "SELECT devsn, token FROM terminal_exitdomain_token WHERE expire_time < ?"),
           soci::use(expire_at));
      Listed out;
      try {
        for (const soci::row& r : rows) {
          std::optional<std::string> devsn, token;
          if (errors::Error err = database::ScanRow(r, {&devsn, &token})) {
            out.scan_err = err;
            return out;
          }
          if (!devsn || !token) continue;
          Token t;
          t.DevSn = std::move(*devsn);
          t.Token = std::move(*token);
          // This is the filter's time, not the row's own expiry, which the query does not select.
          t.ExpireTime = at;
          out.tokens.push_back(std::move(t));
        }
      } catch (const std::exception& e) {
        out.scan_err = database::FromException(e);
      }
      return out;
    };
    auto res = co_await db_->Run(query, ctx.Deadline());
    if (!res) {
      ctx.Logger().Errorf("query terminal_exitdomain_token failed: {}, expire_time: {}", res.error(),
                          expire_text);
      co_return errors::Fail(entity::AsError(entity::ErrDatabaseOperatorFailed));
    }
    if (res->scan_err) {
      ctx.Logger().Errorf("iterate existed token,devsn failed: {}", res->scan_err);
      co_return errors::Fail(entity::AsError(entity::ErrDatabaseOperatorFailed));
    }
    co_return std::move(res->tokens);
  }

  // Returns the values it was given, without reading the row back, even when no row was changed.
  // The create and update times are therefore not filled in.
  Task<Token> UpdateToken(const Ctx& ctx, std::optional<Token> token) override {
    if (!token) co_return errors::Fail(entity::AsError(entity::ErrBadRequestParameter));
    // Filled before the token is moved into the lambda.
    Token out;
    out.DevSn = token->DevSn;
    out.Token = token->Token;
    out.ExpireTime = token->ExpireTime;
    auto update = [t = std::move(*token)](soci::session& s) -> database::ExecResult {
      std::tm expire = database::ToLocalTm(t.ExpireTime);
      soci::statement st =
          (s.prepare << database::Rebind(
               "UPDATE terminal_exitdomain_token SET expire_time = ?, token = ? WHERE devsn=?"),
           soci::use(expire), soci::use(t.Token), soci::use(t.DevSn));
      st.execute(true);
      return static_cast<int64_t>(st.get_affected_rows());
    };
    auto res = co_await db_->Run(update, ctx.Deadline());
    if (!res) {
      ctx.Logger().Errorf("UpdateToken {} failed: {}", out.DevSn, res.error());
      co_return errors::Fail(entity::AsError(entity::ErrDatabaseOperatorFailed));
    }
    if (*res == 0) ctx.Logger().Infof("UpdateToken {} not affected rows", out.DevSn);
    co_return out;
  }

 private:
  // The writes [at, end): one UPDATE for those with a row, one INSERT of a row each for the others.
  static void WriteSlice(soci::session& s, const std::vector<TokenWrite>& writes, size_t at, size_t end,
                         const std::string& token, const std::tm& expire_at) {
    // For updates A and C with insert B between them, this gives one UPDATE for A and C and one
    // INSERT for B. No transaction is opened here; the batch path wraps a whole slice in one, so
    // that both statements stand or fall together.
    std::vector<std::string> updates;
    std::string insert;
    for (size_t i = at; i < end; ++i) {
      if (writes[i].Update) {
        updates.push_back(writes[i].DevSn);
      } else {
        // Builds the VALUES list, which also shows by being empty that there is nothing to insert.
        // Two inserts give "(?, ?, ?),(?, ?, ?)", so a slice of n inserts binds 3n values.
        insert += insert.empty() ? "(?, ?, ?)" : ",(?, ?, ?)";
      }
    }
    if (!updates.empty()) {
      auto [in, values] = database::BuildInArrayCondition(updates);
      auto prep = (s.prepare << database::Rebind(
                       "UPDATE terminal_exitdomain_token SET expire_time = ?, token = ? WHERE devsn IN" + in),
                   soci::use(expire_at), soci::use(token));
      // Placeholders are filled by position: expiry and token first, then the IN values.
      for (const std::string& v : values) prep, soci::use(v);
      soci::statement st(prep);
      st.execute(true);
    }
    if (!insert.empty()) {
      auto prep = (s.prepare << database::Rebind(
                       "INSERT INTO terminal_exitdomain_token (devsn, expire_time, token) VALUES " + insert));
      // Walks the writes in the same order and with the same test as the loop that built the list,
      // so the bound values match the placeholders in number and position.
      for (size_t i = at; i < end; ++i) {
        if (!writes[i].Update) prep, soci::use(writes[i].DevSn), soci::use(expire_at), soci::use(token);
      }
      soci::statement st(prep);
      st.execute(true);
    }
  }

  // DEL of the terminals' not-exist markers, one command each in one round trip (the keys may live
  // on different cluster nodes). The outcome is only logged.
  boost::asio::awaitable<void> clearMarkers(const Ctx& ctx, const std::vector<std::string>& devsns) {
    if (devsns.empty()) co_return;
    qredis::Pipeline pipe;
    for (const std::string& d : devsns) pipe.Add(qredis::cmd::Del({getCacheKey(d)}));
    auto replies = co_await redis_->Exec(pipe, ctx.Deadline());
    // Either the whole round trip failed or a single command did; the first error found stands for
    // all of them in the log.
    errors::Error err = replies ? qredis::FirstError(*replies) : replies.error();
    if (err) ctx.Logger().Errorf("delete not-exist markers of {} terminals failed: {}", devsns.size(), err);
  }

  std::shared_ptr<database::DB> db_;
  std::shared_ptr<qredis::Redis> redis_;
};

}  // namespace

// Setting, reading and deleting the marker all go through this key; a key built differently
// elsewhere would leave markers that the writes here do not clear.
std::string getCacheKey(const std::string& devsn) { return kTerminalExitDomainTokenKeyPrefix + devsn; }

// The class is local to this source file, so callers get it only through this function and the
// TokenRepo interface.
std::shared_ptr<TokenRepo> NewTokenRepo(std::shared_ptr<database::DB> db,
                                        std::shared_ptr<qredis::Redis> redis) {
  return std::make_shared<tokenRepo>(std::move(db), std::move(redis));
}

}  // namespace tav::repo
