#include "repo/token_repo.h"

#include <utility>

#include "entity/err_code.h"

namespace tav::repo {

namespace {

using database::TimePoint;

class tokenRepo : public TokenRepo {
 public:
  tokenRepo(std::shared_ptr<database::DB> db, std::shared_ptr<qredis::Redis> redis)
      : db_(std::move(db)), redis_(std::move(redis)) {}

  ErrTask CreateToken(const Ctx& ctx, std::optional<Token> token) override {
    if (!token) co_return errors::Error::New("create token dto nil");
    const std::string devsn = token->DevSn;
    auto insert = [t = std::move(*token)](soci::session& s) -> database::ExecResult {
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
    std::vector<std::string> keys{getCacheKey(devsn)};
    auto del = co_await redis_->Del(std::move(keys), ctx.Deadline());
    if (!del) ctx.Logger().Errorf("delete not-exist marker of {} failed: {}", devsn, del.error());
    co_return errors::Error();
  }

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

  Task<Token> GetTokenByDevSn(const Ctx& ctx, std::string devsn) override {
    const std::string key = getCacheKey(devsn);
    auto cached = co_await redis_->Get(key, ctx.Deadline());
    if (cached && *cached == kTerminalExitDomainTokenNotExist) {
      co_return errors::Fail(entity::AsError(entity::ErrExitDomainTokenNotExist));
    }
    auto query = [&devsn](soci::session& s) -> errors::Result<Token> {
      std::string col_devsn, token;
      std::tm expire{}, create{}, update{};
      soci::indicator i_devsn = soci::i_null, i_token = soci::i_null, i_expire = soci::i_null,
                      i_create = soci::i_null, i_update = soci::i_null;
      s << database::Rebind(
          "SELECT devsn,token,expire_time,create_at,update_at FROM terminal_exitdomain_token WHERE devsn = "
          "?"),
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

  Task<std::vector<Token>> ListTokensByFilter(const Ctx& ctx,
                                              entity::TerminalExitDomainTokenFilter filter) override {
    const std::string expire_text = entity::RFC3339Nano(filter.ExpireTime);
    // The failure texts differ for the query and for reading its rows.
    struct Listed {
      std::vector<Token> tokens;
      errors::Error scan_err;
    };
    auto query = [&expire_text, at = filter.ExpireTime](soci::session& s) -> errors::Result<Listed> {
      soci::rowset<soci::row> rows =
          (s.prepare << database::Rebind(
               "SELECT devsn, token FROM terminal_exitdomain_token WHERE expire_time < ?"),
           soci::use(expire_text));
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

  Task<Token> UpdateToken(const Ctx& ctx, std::optional<Token> token) override {
    if (!token) co_return errors::Fail(entity::AsError(entity::ErrBadRequestParameter));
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
  std::shared_ptr<database::DB> db_;
  std::shared_ptr<qredis::Redis> redis_;
};

}  // namespace

std::string getCacheKey(const std::string& devsn) { return kTerminalExitDomainTokenKeyPrefix + devsn; }

std::shared_ptr<TokenRepo> NewTokenRepo(std::shared_ptr<database::DB> db,
                                        std::shared_ptr<qredis::Redis> redis) {
  return std::make_shared<tokenRepo>(std::move(db), std::move(redis));
}

}  // namespace tav::repo
