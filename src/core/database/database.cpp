/*
 * Turns a Config into connection texts, opens SOCI sessions from them and lends these out through
 * a pool that one mutex, mu_, guards. A statement borrows a session with Acquire and gives it back
 * when its Lease ends, which runs Return; there the session is kept idle, closed, or left to the
 * killer while its place stays taken. A reaper thread closes aged idle sessions, and Watch settles
 * the race between a statement and its deadline. Slow work such as connecting and closing is done
 * with mu_ released. The rest converts row values, placeholders and exceptions, and feeds the
 * metrics.
 */
#include "core/database/database.h"

#include <cxxabi.h>
#include <sys/socket.h>
#include <soci/mysql/soci-mysql.h>
#include <soci/odbc/soci-odbc.h>
#include <soci/soci.h>

#include <algorithm>
#include <boost/url/encode.hpp>
#include <boost/url/rfc/pchars.hpp>
#include <chrono>
#include <cstdlib>
#include <future>
#include <thread>

#include "core/logger/logger.h"
#include "core/metrics/registry.h"

namespace tav::database {

namespace {

using Clock = std::chrono::steady_clock;

// SOCI's MySQL connection text takes quoted values with backslash escapes.
std::string Quoted(const std::string& v) {
  // For example a'b becomes 'a\'b', so a quote inside a password cannot end the value early.
  std::string out = "'";
  for (char c : v) {
    if (c == '\'' || c == '\\') out += '\\';
    out += c;
  }
  out += "'";
  return out;
}

// An ODBC attribute value: braced when it holds a character that ends or opens one, with "}"
// doubled inside the braces.
std::string OdbcValue(const std::string& v) {
  // Plain values go out unchanged: "db1" stays db1, while "a}b" becomes {a}}b}.
  if (v.find_first_of(";{}= ") == std::string::npos) return v;
  std::string out = "{";
  for (char c : v) {
    if (c == '}') out += '}';
    out += c;
  }
  out += "}";
  return out;
}

// The driver's time-outs are whole seconds; anything below one second is one second.
int64_t TimeoutSeconds(std::chrono::nanoseconds d) {
  // Rounds up, so that the driver does not give up before the configured time: 1500 ms truncates
  // to 1 s, which is less than 1.5 s, so the result is 2. 200 ms truncates to 0 and is raised to
  // 1, and an even 10 s stays 10.
  int64_t s = std::chrono::duration_cast<std::chrono::seconds>(d).count();
  if (std::chrono::nanoseconds(std::chrono::seconds(s)) < d) ++s;
  return std::max<int64_t>(s, 1);
}

}  // namespace

const errors::Error ErrNoRows = errors::Error::New("sql: no rows in result set");
const errors::Error ErrNoRowsAffected = errors::Error::New("sql execute but no rows affected");

bool IsNoRows(const errors::Error& err) { return errors::Is(err, ErrNoRows); }

// Open does not connect with this text; it uses MySQLConnectText or OdbcConnectText. A password is
// written only beside a user name and a port only beside a host, so an empty Host gives "tcp/"
// followed by the database, whatever Port says.
std::string Dsn(const Config& c) {
  std::string s;
  if (!c.Username.empty()) {
    s += c.Username;
    if (!c.Password.empty()) s += ":" + c.Password;
    s += "@";
  }
  s += "tcp";
  if (!c.Host.empty()) {
    s += "(" + c.Host;
    if (c.Port != 0) s += ":" + std::to_string(c.Port);
    s += ")";
  }
  // Percent-encoding keeps the database name one path segment: "a/b" becomes "a%2Fb", and a "?" in
  // it cannot start the parameters.
  s += "/" + boost::urls::encode(c.Database, boost::urls::pchars);
  std::vector<std::string> params;
  if (!c.Charset.empty()) params.push_back("charset=" + c.Charset);
  if (c.Timeout.count() > 0) {
    std::string t = logger::FormatDuration(c.Timeout);
    params.push_back("timeout=" + t);
    params.push_back("readTimeout=" + t);
    params.push_back("writeTimeout=" + t);
  }
  params.push_back("parseTime=true");
  params.push_back("loc=Local");
  // The list is never empty, as parseTime and loc are added without a condition, so the text has
  // exactly one "?".
  for (std::size_t i = 0; i < params.size(); ++i) s += (i == 0 ? "?" : "&") + params[i];
  return s;
}

std::string MySQLConnectText(const Config& c) {
  // Port 0 and an empty host leave the client library's defaults, as the connection text does.
  std::string s = "db=" + Quoted(c.Database);
  // The password depends on the user name and the port on the host, as in Dsn; db= alone is
  // written even when its value is empty.
  if (!c.Username.empty()) {
    s += " user=" + Quoted(c.Username);
    if (!c.Password.empty()) s += " password=" + Quoted(c.Password);
  }
  if (!c.Host.empty()) {
    s += " host=" + Quoted(c.Host);
    if (c.Port != 0) s += " port=" + std::to_string(c.Port);
  }
  if (!c.Charset.empty()) s += " charset=" + Quoted(c.Charset);
  if (c.Timeout.count() > 0) {
    // One rounded figure serves all three time-outs: 1500 ms gives connect_timeout=2
    // read_timeout=2 write_timeout=2. A zero Timeout leaves them out.
    std::string t = std::to_string(TimeoutSeconds(c.Timeout));
    s += " connect_timeout=" + t + " read_timeout=" + t + " write_timeout=" + t;
  }
  return s;
}

std::string OdbcConnectText(const Config& c) {
  std::string s = "DRIVER={" + c.OdbcDriver + "};";
  if (!c.Host.empty()) {
    s += "SERVER=" + OdbcValue(c.Host) + ";";
    if (c.Port != 0) s += "PORT=" + std::to_string(c.Port) + ";";
  }
  if (!c.Database.empty()) s += "DATABASE=" + OdbcValue(c.Database) + ";";
  if (!c.Username.empty()) {
    s += "UID=" + OdbcValue(c.Username) + ";";
    if (!c.Password.empty()) s += "PWD=" + OdbcValue(c.Password) + ";";
  }
  if (!c.Charset.empty()) s += "CHARSET=" + OdbcValue(c.Charset) + ";";
  if (c.Timeout.count() > 0) {
    std::string t = std::to_string(TimeoutSeconds(c.Timeout));
    s += "CONN_TIMEOUT=" + t + ";READ_TIMEOUT=" + t + ";WRITE_TIMEOUT=" + t + ";";
  }
  return s;
}

std::string Rebind(std::string_view q) {
  std::string out;
  // A placeholder grows by two characters while its number has one digit, so 16 covers eight of
  // them; more only cost a reallocation.
  out.reserve(q.size() + 16);
  int n = 0;
  char quote = 0;
  for (char c : q) {
    // Inside a quoted text only the character that opened it ends it, so the apostrophe in "it's"
    // changes nothing. A doubled quote, as in 'it''s ?', closes and reopens at once, and its "?"
    // stays as written.
    if (quote) {
      out += c;
      if (c == quote) quote = 0;
      continue;
    }
    if (c == '\'' || c == '"' || c == '`') {
      quote = c;
      out += c;
    } else if (c == '?') {
      // Numbers follow the order of appearance from 1: "a = ? AND b = ?" becomes "a = :p1 AND b =
      // :p2". DB::Prepare binds its arguments in the same order.
      out += ":p" + std::to_string(++n);
    } else {
      out += c;
    }
  }
  return out;
}

errors::Error VerifySqlExecuteResultAffected(const ExecResult& result) {
  if (!result) return result.error();
  if (*result == 0) return ErrNoRowsAffected;
  return {};
}

// The backend types derive from soci::soci_error, so they are tried first; the other way round,
// the server's code and the SQLSTATE would be lost. ConnectionLost matters beyond the error text:
// RunLeased discards the session on it, and ObserveStatement picks the outcome by it.
errors::Error FromException(const std::exception& e) {
  if (const auto* my = dynamic_cast<const soci::mysql_soci_error*>(&e)) {
    return errors::Error::Of(SqlError{static_cast<int>(my->err_num_), "",
                                      my->get_error_category() == soci::soci_error::connection_error},
                             my->what());
  }
  if (const auto* odbc = dynamic_cast<const soci::odbc_soci_error*>(&e)) {
    // ODBC gives both a native number and a SQLSTATE. The state is an array of unsigned
    // characters, hence the cast before it is read as text.
    return errors::Error::Of(SqlError{static_cast<int>(odbc->native_error_code()),
                                      reinterpret_cast<const char*>(odbc->odbc_error_code()),
                                      odbc->get_error_category() == soci::soci_error::connection_error},
                             odbc->what());
  }
  if (const auto* se = dynamic_cast<const soci::soci_error*>(&e)) {
    return errors::Error::Of(SqlError{0, "", se->get_error_category() == soci::soci_error::connection_error},
                             se->what());
  }
  // Other exceptions carry no SqlError, so RunLeased does not take them for a lost connection.
  return errors::Error::New(e.what());
}

// Whole seconds only: a fraction in tp does not survive the trip through time_t. localtime_r fills
// a tm of the caller's, where localtime would share one buffer among the threads of the blocking
// pool.
std::tm ToLocalTm(TimePoint tp) {
  std::time_t t = std::chrono::system_clock::to_time_t(tp);
  std::tm tm{};
  localtime_r(&t, &tm);
  return tm;
}

TimePoint FromLocalTm(std::tm tm) {
  // -1 lets mktime work out whether summer time holds on that date; a stale 0 or 1 in the field
  // could shift the result by an hour.
  tm.tm_isdst = -1;
  return std::chrono::system_clock::from_time_t(std::mktime(&tm));
}

std::string DemangledName(const char* mangled) {
  int status = 0;
  // The result is allocated with malloc, so it has to be released with free, after it has been
  // copied.
  char* d = abi::__cxa_demangle(mangled, nullptr, nullptr, &status);
  // A name that cannot be demangled is returned as given, which still serves in the error text of
  // ScanRowsToPointer.
  if (status != 0 || d == nullptr) return mangled;
  std::string out(d);
  std::free(d);
  return out;
}

// ---- row scanning ----

namespace {

errors::Error NullInto(std::size_t i, std::string_view kind) {
  return errors::Error::New(
      fmt::format("sql: Scan error on column index {}: converting NULL to {} is unsupported", i, kind));
}

// Column values as the backends give them, converted to what a destination wants.
errors::Result<std::string> AsText(const soci::row& row, std::size_t i) {
  // row.get throws when asked for another type than the one the backend stored, so each case names
  // exactly the C++ type of its SOCI data type.
  switch (row.get_properties(i).get_data_type()) {
    case soci::dt_string:
      return row.get<std::string>(i);
    case soci::dt_integer:
      return std::to_string(row.get<int>(i));
    case soci::dt_long_long:
      return std::to_string(row.get<long long>(i));
    case soci::dt_unsigned_long_long:
      return std::to_string(row.get<unsigned long long>(i));
    case soci::dt_double:
      // The shortest text that reads back as the same double: 0.1 gives "0.1", where
      // std::to_string would give "0.100000".
      return fmt::format("{}", row.get<double>(i));
    case soci::dt_date: {
      std::tm tm = row.get<std::tm>(i);
      // A date with a four-digit year takes 19 characters and the terminator.
      char buf[32];
      std::strftime(buf, sizeof buf, "%Y-%m-%d %H:%M:%S", &tm);
      return std::string(buf);
    }
    default:
      return errors::Fail(fmt::format("sql: Scan error on column index {}: unsupported column type", i));
  }
}

errors::Result<int64_t> AsInt(const soci::row& row, std::size_t i) {
  switch (row.get_properties(i).get_data_type()) {
    case soci::dt_integer:
      return row.get<int>(i);
    case soci::dt_long_long:
      return row.get<long long>(i);
    case soci::dt_unsigned_long_long:
      return static_cast<int64_t>(row.get<unsigned long long>(i));
    case soci::dt_double:
      // The fraction is cut towards zero: 2.9 gives 2 and -2.9 gives -2.
      return static_cast<int64_t>(row.get<double>(i));
    case soci::dt_string: {
      std::string t = row.get<std::string>(i);
      char* end = nullptr;
      // strtoll sets errno only on failure, so an old value has to be cleared first. The three
      // tests below then refuse different inputs: "" is empty, "12a" leaves end on the "a", and a
      // number beyond 64 bits sets errno.
      errno = 0;
      long long v = std::strtoll(t.c_str(), &end, 10);
      if (t.empty() || *end != '\0' || errno != 0) {
        return errors::Fail(fmt::format(
            "sql: Scan error on column index {}: converting \"{}\" to int64: invalid syntax", i, t));
      }
      return v;
    }
    default:
      return errors::Fail(
          fmt::format("sql: Scan error on column index {}: unsupported column type for int64", i));
  }
}

errors::Result<double> AsDouble(const soci::row& row, std::size_t i) {
  switch (row.get_properties(i).get_data_type()) {
    case soci::dt_double:
      return row.get<double>(i);
    case soci::dt_string: {
      std::string t = row.get<std::string>(i);
      char* end = nullptr;
      double v = std::strtod(t.c_str(), &end);
      if (t.empty() || *end != '\0') {
        return errors::Fail(fmt::format(
            "sql: Scan error on column index {}: converting \"{}\" to float64: invalid syntax", i, t));
      }
      return v;
    }
    default: {
      // Integer columns go through AsInt and are widened; beyond 2^53 a double no longer holds
      // every integer, so 9007199254740993 becomes 9007199254740992. Types that AsInt refuses,
      // dates among them, fail with its error.
      auto v = AsInt(row, i);
      if (!v) return errors::Fail(v.error());
      return static_cast<double>(*v);
    }
  }
}

errors::Result<TimePoint> AsTime(const soci::row& row, std::size_t i) {
  // Text columns are not parsed as times; only a column the backend reports as a date is taken.
  if (row.get_properties(i).get_data_type() != soci::dt_date) {
    return errors::Fail(
        fmt::format("sql: Scan error on column index {}: unsupported column type for time", i));
  }
  return FromLocalTm(row.get<std::tm>(i));
}

}  // namespace

errors::Error ScanRow(const soci::row& row, const std::vector<ScanDest>& dest) {
  // Checked before anything is written, so a wrong number of destinations leaves them all
  // untouched. A failure at a later column does not: the destinations before it already hold this
  // row's values.
  if (dest.size() != row.size()) {
    return errors::Error::New(
        fmt::format("sql: expected {} destination arguments in Scan, not {}", row.size(), dest.size()));
  }
  try {
    for (std::size_t i = 0; i < dest.size(); ++i) {
      // Looked at before the value is read, because fetching a NULL column as a plain value makes
      // SOCI throw.
      const bool null = row.get_indicator(i) == soci::i_null;
      // The branch is picked at compile time from the destination's type. The last else serves
      // std::optional<TimePoint>, the one kind left over, so a new kind in ScanDest needs a branch
      // of its own before it.
      errors::Error err = std::visit(
          [&](auto* d) -> errors::Error {
            using D = std::remove_pointer_t<decltype(d)>;
            if constexpr (std::is_same_v<D, std::string>) {
              if (null) return NullInto(i, "string");
              auto v = AsText(row, i);
              if (!v) return v.error();
              *d = std::move(*v);
            } else if constexpr (std::is_same_v<D, std::optional<std::string>>) {
              if (null) {
                // Clears what an earlier row may have left when the same destination is used
                // again.
                d->reset();
                return {};
              }
              auto v = AsText(row, i);
              if (!v) return v.error();
              *d = std::move(*v);
            } else if constexpr (std::is_same_v<D, int64_t>) {
              if (null) return NullInto(i, "int64");
              auto v = AsInt(row, i);
              if (!v) return v.error();
              *d = *v;
            } else if constexpr (std::is_same_v<D, std::optional<int64_t>>) {
              if (null) {
                d->reset();
                return {};
              }
              auto v = AsInt(row, i);
              if (!v) return v.error();
              *d = *v;
            } else if constexpr (std::is_same_v<D, double>) {
              if (null) return NullInto(i, "float64");
              auto v = AsDouble(row, i);
              if (!v) return v.error();
              *d = *v;
            } else if constexpr (std::is_same_v<D, TimePoint>) {
              if (null) return NullInto(i, "time.Time");
              auto v = AsTime(row, i);
              if (!v) return v.error();
              *d = *v;
            } else {
              if (null) {
                d->reset();
                return {};
              }
              auto v = AsTime(row, i);
              if (!v) return v.error();
              *d = *v;
            }
            return {};
          },
          dest[i]);
      if (err) return err;
    }
  } catch (const std::exception& e) {
    // The conversions return their own refusals; what arrives here was thrown by SOCI or the
    // standard library, such as a type mismatch in row.get.
    return FromException(e);
  }
  return {};
}

RowsScanner::RowsScanner(soci::rowset<soci::row>& rows) : rows_(&rows) {}

bool RowsScanner::Next() {
  if (closed_) return false;
  // begin is called once, at the first Next, because it already fetches a row; later calls advance
  // the same iterator. At the end the iterator stays put, so further calls keep giving false.
  if (!started_) {
    it_ = rows_->begin();
    started_ = true;
  } else if (it_ != rows_->end()) {
    ++it_;
  }
  return it_ != rows_->end();
}

errors::Error RowsScanner::Scan(const std::vector<ScanDest>& dest) {
  // The order of the tests matters: it_ is compared only once Next has set it. Scan does not
  // advance, so a second call reads the same row again.
  if (closed_ || !started_ || it_ == rows_->end())
    return errors::Error::New("sql: Scan called without calling Next");
  return ScanRow(*it_, dest);
}

errors::Error RowsScanner::Close() {
  // Only ends this cursor: the rowset belongs to the caller and is not touched. Calling it again
  // changes nothing.
  closed_ = true;
  return {};
}

// ---- the pool ----

DB::DB(Config c, asio::thread_pool* blocking) : config_(std::move(c)), blocking_(blocking) {
  // Without a pool from the caller the handle runs its statements on four threads of its own,
  // which the destructor joins.
  if (blocking_ == nullptr) {
    own_blocking_ = std::make_unique<asio::thread_pool>(4);
    blocking_ = own_blocking_.get();
  }
  // Started in the body rather than in the initialiser list: Reap reads closed_, idle_ and the
  // limits, which are declared after reaper_ and would not be initialised yet.
  reaper_ = std::thread([this] { Reap(); });
}

// The order matters. Close sets closed_ and wakes the reaper, without which the join below would
// not return. The killer goes next, since its callbacks hold a raw pointer to this object, and the
// pool's own threads are joined while the members their work uses still exist.
DB::~DB() {
  Close();
  killer_.reset();
  if (reaper_.joinable()) reaper_.join();
  if (own_blocking_) own_blocking_->join();
}

void DB::Reap() {
  std::unique_lock lk(mu_);
  while (!closed_) {
    std::chrono::nanoseconds period{0};
    // Takes half of the shorter limit that is set; a zero limit means none. With 3 h and 30 min
    // that is 15 min, which the clamp below brings down to 1 s; a limit of 60 ms gives 30 ms,
    // raised to 50 ms.
    for (auto limit : {max_life_, max_idle_time_}) {
      if (limit.count() > 0 && (period.count() == 0 || limit / 2 < period)) period = limit / 2;
    }
    if (period.count() == 0) {
      reap_cv_.wait(lk);  // no limit: nothing to reap until one is set
      continue;
    }
    period =
        std::clamp<std::chrono::nanoseconds>(period, std::chrono::milliseconds(50), std::chrono::seconds(1));
    reap_cv_.wait_for(lk, period);
    // The wait gave up the lock, so Close may have run in the meantime.
    if (closed_) break;
    auto expired = ExpireIdleLocked(Clock::now());
    if (expired.empty()) continue;
    lk.unlock();
    expired.clear();  // closes them outside the lock
    lk.lock();
  }
}

DB::Lease::Lease(DB* db, std::unique_ptr<soci::session> s, Clock::time_point created)
    : db_(db), s_(std::move(s)), created_(created) {}
// Moving the pointer leaves the source empty, and its destructor then returns nothing; otherwise
// one session would come back twice and InUse would drop twice. The discard and linger marks
// travel along.
DB::Lease::Lease(Lease&& o) noexcept
    : db_(o.db_), s_(std::move(o.s_)), created_(o.created_), discard_(o.discard_), linger_(o.linger_) {}
DB::Lease::~Lease() {
  if (s_) db_->Return(std::move(s_), created_, discard_, linger_);
}

// Reads only config_ and no pool state, so it is called without mu_, by Acquire and by the session
// killer. The connect happens in the session's constructor, whose exceptions become errors here.
errors::Result<std::unique_ptr<soci::session>> DB::Open() {
  try {
    if (config_.Driver == kDriverMySQL) {
      return std::make_unique<soci::session>(*soci::factory_mysql(), MySQLConnectText(config_));
    }
    if (config_.Driver == kDriverDM) {
      return std::make_unique<soci::session>(*soci::factory_odbc(), OdbcConnectText(config_));
    }
  } catch (const std::exception& e) {
    return errors::Fail(FromException(e));
  }
  // A misspelt driver shows up only now, at the first connect, which for NewDatabase is its ping.
  return errors::Fail("sql: unknown driver \"" + config_.Driver + "\"");
}

std::vector<std::unique_ptr<soci::session>> DB::ExpireIdleLocked(Clock::time_point now) {
  std::vector<std::unique_ptr<soci::session>> out;
  auto keep = std::remove_if(idle_.begin(), idle_.end(), [&](IdleSession& i) {
    // The lifetime is tested first, so a session past both limits is counted once, as
    // ClosedMaxLifetime. Its clock runs from the connect, that of the idle time from the last
    // return.
    if (max_life_.count() > 0 && now - i.created >= max_life_) {
      ++counters_.ClosedMaxLifetime;
    } else if (max_idle_time_.count() > 0 && now - i.returned >= max_idle_time_) {
      ++counters_.ClosedMaxIdleTime;
    } else {
      return false;
    }
    out.push_back(std::move(i.s));
    return true;
  });
  idle_.erase(keep, idle_.end());
  // The places are free from here, although the sessions close only when the caller drops the
  // returned vector. Several may have come free, hence notify_all.
  open_ -= out.size();
  if (!out.empty()) cv_.notify_all();
  return out;
}

// Expire and Start take the same lock, so exactly one of them moves the state out of kWaiting:
// either the caller leaves and the statement never runs, or it runs and the caller waits for its
// result. With fd_ at -1, as for ODBC, a running statement is left alone.
bool DB::Watch::Expire() {
  std::lock_guard lock(mu_);
  if (state_ == State::kWaiting) {
    state_ = State::kAbandoned;
    return true;
  }
  if (state_ == State::kRunning && fd_ >= 0 && !cut_) {
    // The blocked read or write returns at once; the statement fails and its session is closed.
    ::shutdown(fd_, SHUT_RDWR);
    cut_ = true;
  }
  return false;
}

bool DB::Watch::Start(int fd, uint64_t thread_id) {
  std::lock_guard lock(mu_);
  // The deadline came while the work was queued, waiting for a session or connecting. RunLeased
  // then returns without calling the function, which may no longer exist.
  if (state_ == State::kAbandoned) return false;
  state_ = State::kRunning;
  fd_ = fd;
  thread_id_ = thread_id;
  return true;
}

bool DB::Watch::Finish() {
  std::lock_guard lock(mu_);
  // From here the session may go back to the pool: its socket is no longer this statement's.
  state_ = State::kDone;
  fd_ = -1;
  // A cut does not prove that the statement failed, as its answer may have arrived just before.
  // RunLeased then keeps the result but still discards the session, whose socket is shut.
  return cut_;
}

int DB::SocketOf(soci::session& s) const {
  // Must come before the cast, which is valid only for sessions that the MySQL factory made.
  if (config_.Driver != kDriverMySQL) return -1;
  auto* backend = static_cast<soci::mysql_session_backend*>(s.get_backend());
  if (!backend || !backend->conn_) return -1;
  return static_cast<int>(mysql_get_socket(backend->conn_));
}

uint64_t DB::ThreadIdOf(soci::session& s) const {
  // 0 also tells Return that there is no server thread to wait for, so the session's place is
  // freed at once.
  if (config_.Driver != kDriverMySQL) return 0;
  auto* backend = static_cast<soci::mysql_session_backend*>(s.get_backend());
  if (!backend || !backend->conn_) return 0;
  return static_cast<uint64_t>(mysql_thread_id(backend->conn_));
}

errors::Result<DB::Lease> DB::Acquire(opctx::Clock::time_point deadline) {
  // Declared before the lock on purpose: locals are destroyed in reverse order, so on an early
  // return the lock is released before these sessions close.
  std::vector<std::unique_ptr<soci::session>> expired;
  std::unique_lock lk(mu_);
  for (;;) {
    if (closed_) return errors::Fail("sql: database is closed");
    // Done on each round, so that a session past its limits is never lent out and its place counts
    // as free below.
    auto more = ExpireIdleLocked(Clock::now());
    for (auto& s : more) expired.push_back(std::move(s));
    if (!idle_.empty()) {
      // The most recently returned session is used first; those at the front stay idle and can age
      // out when the load falls.
      IdleSession i = std::move(idle_.back());
      idle_.pop_back();
      ++counters_.InUse;
      lk.unlock();
      expired.clear();  // closes them outside the lock
      return Lease(this, std::move(i.s), i.created);
    }
    // open_ includes lingering sessions, and one place may be reserved for the killer: with a
    // maximum of 50 and a killer, statements get at most 49. A maximum of 0 means no limit.
    if (max_open_ == 0 || open_ + ReservedLocked() < max_open_) break;
    if (deadline == opctx::kNoDeadline) {
      cv_.wait(lk);
    } else if (cv_.wait_until(lk, deadline) == std::cv_status::timeout) {
      return errors::Fail(errors::Wrap(opctx::ErrDeadlineExceeded, "sql: wait for a free session"));
    }
  }
  // The place is taken before the lock is released for the slow connect; otherwise two threads
  // could both see the last free place and exceed the maximum.
  ++open_;
  ++counters_.InUse;
  lk.unlock();
  expired.clear();
  // While the server refuses connections, each statement would try one more: the connects are paced
  // instead, and a statement that may not connect yet fails at once with the last connect's error.
  auto turn = connect_backoff_.Begin();
  errors::Result<std::unique_ptr<soci::session>> s =
      turn ? Open() : errors::Fail(connect_backoff_.LastError());
  // Only a caller that was given a turn reports an outcome; one that was refused made no attempt
  // and has nothing to report.
  if (turn) {
    if (s) {
      connect_backoff_.Succeeded(*turn);
    } else {
      connect_backoff_.Failed(*turn, s.error());
    }
  }
  if (!s) {
    std::lock_guard g(mu_);
    // Gives back the place taken before the connect and lets one waiter try in its turn.
    --open_;
    --counters_.InUse;
    cv_.notify_one();
    return errors::Fail(s.error());
  }
  return Lease(this, std::move(*s), Clock::now());
}

void DB::Return(std::unique_ptr<soci::session> s, Clock::time_point created, bool discard, uint64_t linger) {
  std::vector<std::unique_ptr<soci::session>> expired;
  bool kill = false;
  {
    std::lock_guard lk(mu_);
    --counters_.InUse;
    const auto now = Clock::now();
    expired = ExpireIdleLocked(now);
    bool keep = !discard && !closed_;
    // Sessions in use are not in idle_, so ExpireIdleLocked misses this one and its age is checked
    // here.
    if (keep && max_life_.count() > 0 && now - created >= max_life_) {
      ++counters_.ClosedMaxLifetime;
      keep = false;
    }
    if (keep && idle_.size() >= max_idle_) {
      ++counters_.ClosedMaxIdle;
      keep = false;
    }
    if (keep) {
      idle_.push_back({std::move(s), created, now});
    } else if (linger != 0 && killer_ && !closed_) {
      // Its place stays taken until the server has let it go (ReleaseLingering).
      ++lingering_;
      kill = true;
    } else {
      --open_;
    }
    // One session or one place came free, so one waiter is enough. When the session lingers
    // nothing came free, and the woken waiter checks again and goes on waiting.
    cv_.notify_one();
  }
  // s (when not kept) and the expired sessions close here, outside the lock.
  s.reset();
  // Called without mu_, which ReleaseLingering takes when the killer reports back.
  if (kill) killer_->Kill(linger);
}

void DB::ReleaseLingering() {
  std::lock_guard lk(mu_);
  // Has to run exactly once for each session that Return counted as lingering: both counters are
  // unsigned, and an extra call would wrap them.
  --lingering_;
  --open_;
  cv_.notify_one();
}

errors::Error DB::Ping() {
  auto lease = Acquire();
  if (!lease) return lease.error();
  try {
    int one = 0;
    (**lease) << "SELECT 1", soci::into(one);
  } catch (const std::exception& e) {
    errors::Error err = FromException(e);
    // Any failure discards the session here, while RunLeased does so only for a lost connection or
    // a cut-off: a session that cannot do SELECT 1 is not worth keeping.
    lease->Discard();
    return err;
  }
  return {};
}

void DB::Close() {
  // Swapped out under the lock and destroyed after it, when the function ends. A second call, such
  // as the destructor's, finds no idle sessions left.
  std::vector<IdleSession> idle;
  {
    std::lock_guard lk(mu_);
    closed_ = true;
    idle.swap(idle_);
    open_ -= idle.size();
    // Each waiter in Acquire has to wake to see closed_ and fail; the reaper wakes for the same
    // reason.
    cv_.notify_all();
    reap_cv_.notify_all();
  }
  if (killer_) killer_->Stop();
}

PoolStats DB::Stats() {
  std::lock_guard lk(mu_);
  // counters_ holds InUse and the closed counts; the other figures are filled in from live state
  // under the same lock, so one snapshot agrees with itself.
  PoolStats s = counters_;
  s.Open = open_;
  s.Idle = idle_.size();
  s.Lingering = lingering_;
  s.Reserved = ReservedLocked();
  return s;
}

void DB::SetMaxIdleConns(uint64_t n) {
  // Declared before the lock guard, so the surplus sessions close after the lock is released.
  std::vector<IdleSession> extra;
  std::lock_guard lk(mu_);
  max_idle_ = n;
  // More idle than open is never useful.
  if (max_open_ > 0 && max_idle_ > max_open_) max_idle_ = max_open_;
  while (idle_.size() > max_idle_) {
    // The front holds the sessions that have been idle longest, so those go first.
    extra.push_back(std::move(idle_.front()));
    idle_.erase(idle_.begin());
    --open_;
    ++counters_.ClosedMaxIdle;
  }
}

void DB::SetMaxOpenConns(uint64_t n) {
  std::lock_guard lk(mu_);
  max_open_ = n;
  // A higher limit, or none, may let several waiters through at once. A lower one closes nothing
  // here; Acquire just opens no more until the count has fallen below it.
  cv_.notify_all();
  if (max_open_ > 0 && max_idle_ > max_open_) max_idle_ = max_open_;
}

void DB::SetConnMaxLifetime(std::chrono::nanoseconds d) {
  std::lock_guard lk(mu_);
  max_life_ = d;
  // Without any limit the reaper sleeps with no time-out, so it has to be woken to work out its
  // period anew.
  reap_cv_.notify_all();
}

void DB::SetConnMaxIdleTime(std::chrono::nanoseconds d) {
  std::lock_guard lk(mu_);
  max_idle_time_ = d;
  reap_cv_.notify_all();
}

namespace {

// The pool's figures at each scrape, from the handle opened last (the process has one).
void RegisterPoolMetrics(const std::shared_ptr<DB>& db) {
  // Holds the handle weakly, so that the registry does not keep a closed pool alive; once the
  // handle is gone the gauges give no value. Each gauge takes its own Stats, so figures of one
  // scrape can be moments apart.
  auto stat = [weak = std::weak_ptr<DB>(db)](std::size_t PoolStats::*member) -> metrics::ValueFunc {
    return [weak, member]() -> std::optional<double> {
      auto d = weak.lock();
      if (!d) return std::nullopt;
      return static_cast<double>(d->Stats().*member);
    };
  };
  auto& r = metrics::Registry::Default();
  r.Func("tav_sql_sessions_open", "Database sessions open, in use or idle.", metrics::Kind::kGauge,
         stat(&PoolStats::Open));
  r.Func("tav_sql_sessions_in_use", "Database sessions lent to statements now.", metrics::Kind::kGauge,
         stat(&PoolStats::InUse));
  r.Func("tav_sql_sessions_idle", "Database sessions idle in the pool.", metrics::Kind::kGauge,
         stat(&PoolStats::Idle));
  r.Func("tav_sql_sessions_lingering",
         "Database sessions cut off at their deadline that the server has not let go yet; they count against "
         "database-config.maximum until it has.",
         metrics::Kind::kGauge, stat(&PoolStats::Lingering));
  // The configured figure, copied once: a later SetMaxOpenConns does not change it.
  r.Func("tav_sql_sessions_max", "Most database sessions open at once (database-config.maximum; 0: no limit).",
         metrics::Kind::kGauge, [max = static_cast<double>(db->GetConfig().Conn.Maximum)]() -> std::optional<double> {
           return max;
         });
}

}  // namespace

namespace {

metrics::CounterFamily& Statements() {
  static auto& f = metrics::Registry::Default().Counter(
      "tav_sql_statements_total",
      "Database work (one Run: a statement or a few together) by outcome: ok, no_rows, deadline (no session "
      "or turn before the operation's deadline), connection_lost, error.",
      {"outcome"});
  return f;
}

metrics::HistogramFamily& StatementDurations() {
  static auto& f = metrics::Registry::Default().Histogram(
      "tav_sql_statement_duration_seconds",
      "Time of database work, the wait for a session included, by outcome.", {"outcome"},
      metrics::kFastSeconds);
  return f;
}

}  // namespace

void DeclareMetrics() {
  // The same five words that ObserveStatement assigns; an outcome added there belongs here too, or
  // its series appears only after its first use.
  for (std::string_view outcome : {"ok", "no_rows", "deadline", "connection_lost", "error"}) {
    Statements().With({outcome});
    StatementDurations().With({outcome});
  }
}

void ObserveStatement(const errors::Error* err, std::chrono::steady_clock::time_point start) {
  if (!metrics::Enabled()) return;
  auto& statements = Statements();
  auto& durations = StatementDurations();
  std::string_view outcome = "ok";
  if (err) {
    if (IsNoRows(*err)) {
      outcome = "no_rows";
    } else if (errors::Is(*err, opctx::ErrDeadlineExceeded)) {
      outcome = "deadline";
    } else if (auto sql = errors::Find<SqlError>(*err); sql && sql->ConnectionLost) {
      outcome = "connection_lost";
    } else {
      outcome = "error";
    }
  }
  statements.Inc({outcome});
  durations.Observe({outcome}, metrics::SecondsSince(start));
}

errors::Result<std::shared_ptr<DB>> NewDatabase(const Config& c, asio::thread_pool* blocking,
                                                std::source_location loc) {
  // The constructor is private and NewDatabase is a friend, which std::make_shared is not.
  std::shared_ptr<DB> db(new DB(c, blocking));
  // The maximum goes first because SetMaxIdleConns caps its value by it: with Maximum 100 and Idle
  // 80, the other order would cap the idle limit at the initial maximum of 50 and leave it there.
  db->SetMaxOpenConns(c.Conn.Maximum);
  db->SetMaxIdleConns(c.Conn.Idle);

  // The connect and ping run on a thread of their own so that the deadline holds whatever the
  // driver does; a late answer closes the pool it opened.
  errors::Error err;
  if (c.Timeout.count() > 0) {
    auto done = std::make_shared<std::promise<errors::Error>>();
    auto fut = done->get_future();
    // The thread holds both the handle and the promise, so they outlive this function when it
    // stops waiting. It is detached because joining it would wait past the deadline.
    std::thread([db, done] {
      errors::Error e = db->Ping();
      done->set_value(e);
    }).detach();
    if (fut.wait_for(c.Timeout) == std::future_status::ready) {
      err = fut.get();
    } else {
      err = errors::Error::New("context deadline exceeded");
    }
  } else {
    err = db->Ping();
  }

  if (err) {
    // After a time-out the ping may still be connecting. With closed_ set, Return closes its
    // session instead of keeping it.
    db->Close();
    logger::Global().Errorw("connect to database failed",
                            {logger::F("driver", c.Driver), logger::F("host", c.Host),
                             logger::F("port", static_cast<int64_t>(c.Port)), logger::F("error", err)},
                            loc);
    return errors::Fail(
        errors::Errorf("connect to {} database {}:{} failed: {}", c.Driver, c.Host, c.Port, err));
  }
  db->SetConnMaxLifetime(c.Conn.Life);
  db->SetConnMaxIdleTime(c.Conn.IdleLife);
  // A MySQL pool keeps one session for ending cut-off statements on the server, within the maximum:
  // with a maximum of 1 there is no room for it, and cut-off sessions are only closed on this side.
  if (c.Driver == kDriverMySQL && c.Conn.Maximum != 1) {
    // A raw pointer, since the handle owns the killer: a shared one would form a cycle and the
    // pool would never be destroyed.
    DB* raw = db.get();
    db->killer_ =
        std::make_unique<SessionKiller>([raw] { return raw->Open(); }, [raw] { raw->ReleaseLingering(); });
    db->killer_->Start();
  }
  // Registered only after success, so a handle that failed to connect does not take over the
  // gauges.
  RegisterPoolMetrics(db);
  return db;
}

}  // namespace tav::database
