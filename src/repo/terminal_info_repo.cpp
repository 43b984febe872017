/*
 * Looks up one terminal by its devsn in SQL and gives its id and host name as a pair. The blocking
 * soci work sits in a lambda that the database object runs on a session, and the coroutine waits
 * for it up to the context's deadline. Inside, failures keep their own cause; on the way out they
 * are logged and merged into one error code.
 */
#include "repo/terminal_info_repo.h"

#include "entity/err_code.h"

namespace tav::repo {

namespace {

class terminalRepo : public TerminalRepo {
 public:
  terminalRepo(std::shared_ptr<database::DB> db, std::shared_ptr<qredis::Redis> redis)
      : db_(std::move(db)), redis_(std::move(redis)) {}

  boost::asio::awaitable<errors::Result<std::pair<std::string, std::string>>> GetTerminalInfoByDevsn(
      const opctx::Context& ctx, std::string devsn) override {
    ctx.Logger().Infof("terminalRepo GetTerminalInfoByDevsn...,devsn:{}", devsn);
    // Capturing devsn by reference is sound because it is a by-value parameter, kept in the
    // coroutine's frame until Run has been awaited.
    auto query = [&devsn](soci::session& s) -> errors::Result<std::pair<std::string, std::string>> {
      soci::rowset<soci::row> rows =
          (s.prepare << database::Rebind("SELECT id,zel_fqdn FROM terminal_host WHERE devsn=?"),
           soci::use(devsn));
      auto it = rows.begin();
      if (it == rows.end()) return errors::Fail(database::ErrNoRows);
      std::string id, fqdn;
      // The strings are filled in the order of the SELECT list, so a change to the columns must be
      // made in both places.
      if (errors::Error err = database::ScanRow(*it, {&id, &fqdn})) return errors::Fail(err);
      return std::pair{std::move(id), std::move(fqdn)};
    };
    auto info = co_await db_->Run(query, ctx.Deadline());
    if (!info) {
      ctx.Logger().Errorf("query terminalInfo failed,devsn:{},err:{}", devsn, info.error());
      // Callers cannot tell an unknown devsn from a database failure by this code; the log line
      // above is where the cause remains.
      co_return errors::Fail(entity::AsError(entity::ErrDatabaseOperatorFailed));
    }
    ctx.Logger().Infof("terminalRepo GetTerminalInfoByDevsn success, terminalId:{}, terminalHostname:{}",
                       info->first, info->second);
    co_return info;
  }

 private:
  std::shared_ptr<database::DB> db_;
  std::shared_ptr<qredis::Redis> redis_;  // held as the service context hands it over; lookups go to SQL
};

}  // namespace

std::shared_ptr<TerminalRepo> NewTerminalInfoRepo(std::shared_ptr<database::DB> db,
                                                  std::shared_ptr<qredis::Redis> redis) {
  return std::make_shared<terminalRepo>(std::move(db), std::move(redis));
}

}  // namespace tav::repo
