// The terminal register, the hostname index, the process lists and the cache helper of terminalRepo.
// The delivery records and message queues are in terminal_message_repo.cpp, the file lists in
// file_mgr_repo.cpp.
#include "repo/terminal_repo.h"

#include <fmt/format.h>
#include <fmt/ranges.h>
#include <soci/soci.h>

#include <algorithm>
#include <functional>
#include <iterator>
#include <optional>
#include <unordered_set>

#include "entity/err_code.h"
#include "entity/local_time.h"

namespace tav::repo {

// One row of a terminal query; zel_fqdn may be NULL.
struct terminalEntry {
  std::string Id;
  std::string DevSn;
  std::optional<std::string> Hostname;
};

namespace {

// Rows of the terminal query as records; a scan failure gives the records read so far and its error.
std::pair<std::vector<entity::Terminal>, errors::Error> scanRowsToPointer(database::NextScanner* rows) {
  auto [entries, err] = database::ScanRowsToPointer<terminalEntry>(
      rows, [] { return terminalEntry{}; },
      [](terminalEntry& e) {
        return std::vector<database::ScanDest>{&e.Id, &e.DevSn, &e.Hostname};
      });
  std::vector<entity::Terminal> terminals;
  terminals.reserve(entries.size());
  for (auto& e : entries) {
    entity::Terminal t{std::move(e.Id), std::move(e.DevSn), {}};
    if (e.Hostname) t.Hostname = std::move(*e.Hostname);
    terminals.push_back(std::move(t));
  }
  return {std::move(terminals), err};
}

}  // namespace

std::shared_ptr<TerminalManagementRepo> NewTerminalManagementRepo(std::shared_ptr<database::DB> db,
                                                                  std::shared_ptr<qredis::Redis> redis) {
  return std::make_shared<terminalRepo>(std::move(db), std::move(redis));
}

asio::awaitable<void> terminalRepo::updateCache(const Ctx& ctx, std::string key, std::string value,
                                                std::chrono::milliseconds lifetime) {
  // The cache only spares the database a lookup; a failed write costs one later query, nothing more.
  (void)co_await redisClient->Set(std::move(key), std::move(value), lifetime, ctx.Deadline());
}

Task<std::vector<entity::Terminal>> terminalRepo::BatchGetTerminalByDevSns(const Ctx& ctx,
                                                                           std::vector<std::string> devsns) {
  // A large group is asked in slices: a statement may carry only so many placeholders (65535 on
  // MySQL, fewer on some ODBC drivers), and one devsn listed twice must not give its row twice.
  std::vector<std::vector<std::string>> slices;
  if (devsns.empty()) {
    slices.emplace_back();  // no condition: every terminal
  } else {
    std::unordered_set<std::string> seen;
    for (std::string& d : devsns) {
      if (!seen.insert(d).second) continue;
      if (slices.empty() || slices.back().size() == kMaxDevsnsPerQuery) slices.emplace_back();
      slices.back().push_back(std::move(d));
    }
  }

  logger::Logger log = ctx.Logger();
  bool ran = false;  // false afterwards: no session could be had, which fails the query as well
  auto terminals_work = [&slices, log,
                         &ran](soci::session& s) -> errors::Result<std::vector<entity::Terminal>> {
    ran = true;
    std::vector<entity::Terminal> terminals;
    for (const auto& slice : slices) {
      std::vector<std::string> conditions;
      std::vector<std::string> args;
      if (!slice.empty()) {
        auto [in, values] = database::BuildInArrayCondition(slice);
        conditions.push_back("devsn IN" + in);
        args = std::move(values);
      }
      std::string query = "SELECT id,devsn,zel_fqdn FROM terminal_host  ";
      if (!conditions.empty()) query += fmt::format(" WHERE {} ", fmt::join(conditions, " AND "));

      std::optional<soci::rowset<soci::row>> rows;
      try {
        auto prep = (s.prepare << database::Rebind(query));
        for (const std::string& a : args) prep, soci::use(a);
        rows.emplace(prep);
      } catch (const std::exception& e) {
        return errors::Fail(errors::Errorf("query terminals sql failed: {}", database::FromException(e)));
      }
      errors::Error scan_err;
      std::vector<entity::Terminal> part;
      try {
        database::RowsScanner scanner(*rows);
        std::tie(part, scan_err) = scanRowsToPointer(&scanner);
      } catch (const std::exception& e) {
        // A row that cannot be fetched is a failed walk over the rows like a row that cannot be read.
        scan_err = database::FromException(e);
      }
      if (scan_err) {
        log.Errorw("query terminals failed", {logger::F("error", scan_err)});
        return errors::Fail(
            errors::Errorf("BatchGetTerminalByDevSns scanRowsToPointer failed: {}", scan_err));
      }
      std::move(part.begin(), part.end(), std::back_inserter(terminals));
    }
    return terminals;
  };
  auto terminals = co_await dbClient->Run(terminals_work, ctx.Deadline());
  if (!terminals && !ran)
    co_return errors::Fail(errors::Errorf("query terminals sql failed: {}", terminals.error()));
  co_return terminals;
}

Task<bool> terminalRepo::ExistTerminalByDevSn(const Ctx& ctx, std::string devsn) {
  static const std::string kQuery = database::Rebind("SELECT count(1) FROM terminal_host WHERE devsn = ?");
  auto count_work = [devsn = std::move(devsn)](soci::session& s) {
    long long n = 0;
    s << kQuery, soci::use(devsn), soci::into(n);
    return n;
  };
  auto count = co_await dbClient->Run(count_work, ctx.Deadline());
  if (!count) co_return errors::Fail(count.error());
  co_return *count > 0;
}

Task<bool> terminalRepo::ExistTerminalHostname(const Ctx& ctx, std::string hostname) {
  static const std::string kQuery = database::Rebind("SELECT count(id) FROM terminal_host WHERE zel_fqdn=?");
  auto count_work = [hostname = std::move(hostname)](soci::session& s) {
    long long n = 0;
    s << kQuery, soci::use(hostname), soci::into(n);
    return n;
  };
  auto count = co_await dbClient->Run(count_work, ctx.Deadline());
  if (!count) {
    ctx.Logger().Errorf("count terminal by hostname failed, err:{}", count.error());
    co_return errors::Fail(entity::AsError(entity::ErrDatabaseOperatorFailed));
  }
  co_return *count > 0;
}

ErrTask terminalRepo::UpdateTerminalHostnameIndex(const Ctx& ctx, entity::TerminalHostnameIndex index) {
  // The platform may rename a terminal it has not registered yet: no row changed is not an error, and
  // the name is cached all the same, so that the terminal's lookups answer with it for the hour.
  auto updated = co_await dbClient->ExecUntil(
      ctx.Deadline(), "UPDATE terminal_host SET zel_fqdn=? WHERE devsn=?", index.HostName, index.Devsn);
  if (!updated) {
    ctx.Logger().Errorf("databases update terminal hostname by devsn failed, err:{}", updated.error());
    co_return entity::AsError(entity::ErrDatabaseOperatorFailed);
  }
  entity::TerminalHostnameIndex entry{index.Devsn, index.HostName, entity::NowText()};
  auto set = co_await redisClient->Set(entry.Devsn + kHostNameKeySuffix, entry.ToJson(),
                                       std::chrono::milliseconds(kHostnameCacheLife), ctx.Deadline());
  if (!set) ctx.Logger().Errorf("cache set terminal hostname failed, err:{}", set.error());
  co_return errors::Error{};
}

Task<entity::TerminalHostnameIndex> terminalRepo::GetTerminalHostnameIndex(const Ctx& ctx,
                                                                           std::string devsn) {
  std::string key = devsn + kHostNameKeySuffix;
  auto cached = co_await redisClient->Get(key, ctx.Deadline());
  errors::Error cache_err;
  if (cached) {
    auto index = entity::TerminalHostnameIndex::FromJson(*cached);
    if (index) co_return *index;
    cache_err = index.error();
  } else {
    cache_err = cached.error();
  }
  ctx.Logger().Errorf("cache get terminal hostname failed, err:{}", cache_err);

  static const std::string kQuery = database::Rebind("SELECT zel_fqdn  FROM terminal_host WHERE devsn=?");
  auto hostname_work = [devsn](soci::session& s) -> errors::Result<std::string> {
    // No indicator: a NULL host name fails the read like a missing row does.
    std::string value;
    s << kQuery, soci::use(devsn), soci::into(value);
    if (!s.got_data()) return errors::Fail(database::ErrNoRows);
    return value;
  };
  auto hostname = co_await dbClient->Run(hostname_work, ctx.Deadline());
  if (!hostname) {
    ctx.Logger().Errorf("query terminal hostname failed, devsn:{},err:{}", devsn, hostname.error());
    co_return errors::Fail(entity::AsError(entity::ErrDatabaseOperatorFailed));
  }
  entity::TerminalHostnameIndex index{devsn, *hostname, entity::NowText()};
  auto set = co_await redisClient->Set(key, index.ToJson(), std::chrono::milliseconds(kHostnameCacheLife),
                                       ctx.Deadline());
  if (!set) ctx.Logger().Errorf("cache set terminal hostname failed, err:{}", set.error());
  co_return index;
}

Task<std::optional<entity::ProcessMonitorConfig>> terminalRepo::GetMonitorProcessList(const Ctx& ctx) {
  auto work = [](soci::session& s) -> errors::Result<std::optional<entity::ProcessMonitorConfig>> {
    std::string value;
    soci::indicator ind = soci::i_ok;
    s << "select param_value from monitor_config where param_type = 'processes'", soci::into(value, ind);
    if (!s.got_data()) return errors::Fail(database::ErrNoRows);
    if (ind == soci::i_null || value.empty()) return std::nullopt;
    // Names are taken exactly as the platform stored them: blanks and empty pieces stay.
    entity::ProcessMonitorConfig config;
    std::size_t start = 0;
    while (true) {
      std::size_t comma = value.find(',', start);
      if (comma == std::string::npos) {
        config.Add.push_back(value.substr(start));
        break;
      }
      config.Add.push_back(value.substr(start, comma - start));
      start = comma + 1;
    }
    return config;
  };
  co_return co_await dbClient->Run(work, ctx.Deadline());
}

Task<std::optional<entity::ProcessProtectConfig>> terminalRepo::GetProcessProtectList(const Ctx& ctx) {
  logger::Logger log = ctx.Logger();
  auto work = [log](soci::session& s) -> errors::Result<std::optional<entity::ProcessProtectConfig>> {
    soci::rowset<soci::row> rows = (s.prepare << "select process from process_protect_config");
    database::RowsScanner scanner(rows);
    entity::ProcessProtectConfig config;
    while (scanner.Next()) {
      std::optional<std::string> process;
      if (errors::Error err = scanner.Scan({&process})) {
        log.Errorf("iterate existed process failed: {}", err);
        continue;
      }
      if (process) config.Add.push_back(std::move(*process));
    }
    scanner.Close();
    if (config.Add.empty()) return std::nullopt;
    return config;
  };
  co_return co_await dbClient->Run(work, ctx.Deadline());
}

}  // namespace tav::repo
