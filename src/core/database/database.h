#pragma once
// The process's one handle on the relational database: a pool of SOCI sessions opened from the
// `database-config` block and checked with a ping at start.
//
// No SQL runs on an I/O thread: a coroutine hands its statements to the blocking pool with Run and
// resumes on its own executor with the result:
//
//   auto count_rows = [&](soci::session& s) {
//     int count = 0;
//     s << "SELECT COUNT(*) FROM t WHERE devsn = :devsn", soci::use(devsn), soci::into(count);
//     return count;
//   };
//   auto n = co_await db.Run(count_rows);
//
// The function is a named local of the calling coroutine, not a temporary: GCC 12 destroys a lambda
// (or any aggregate) temporary that sits inside a co_await expression twice, which corrupts the heap
// as soon as the lambda captures a string. Run of a named function only refers to it (the caller's
// frame keeps it alive while the statement runs); Run of a temporary keeps its own copy and is safe
// when its awaitable is made in a statement of its own and then awaited.
//
// Every statement takes its values through soci::use; SQL text is never built from outside input.
// MySQL's backend takes "?" placeholders only through its own rewriting, so statements use SOCI's
// ":name" placeholders or Exec/Query below, which bind positional arguments in order.
//
// Drivers: "mysql" opens sessions with SOCI's MySQL backend; "dm" (the DM database) opens them with
// SOCI's ODBC backend and the ODBC connection text of OdbcConnectText, naming the ODBC driver of
// Config::OdbcDriver.
#include <soci/session.h>
#include <soci/soci.h>

#include <boost/asio/any_completion_handler.hpp>
#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/associated_executor.hpp>
#include <boost/asio/async_result.hpp>
#include <boost/asio/awaitable.hpp>
#include <boost/asio/dispatch.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/thread_pool.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <chrono>
#include <condition_variable>
#include <cstddef>
#include <cstdint>
#include <ctime>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <source_location>
#include <string>
#include <string_view>
#include <thread>
#include <tuple>
#include <type_traits>
#include <typeinfo>
#include <utility>
#include <variant>
#include <vector>

#include "core/database/config.h"
#include "core/database/session_killer.h"
#include "core/errors/error.h"
#include "core/net/dial_backoff.h"
#include "core/opctx/context.h"
#include "core/runtime/runtime.h"

namespace tav::database {

namespace asio = boost::asio;

// The driver names that select a backend.
inline constexpr std::string_view kDriverMySQL = "mysql";
inline constexpr std::string_view kDriverDM = "dm";

// The MySQL client driver's connection text, e.g.
// "u:p@tcp(127.0.0.1:3306)/d?charset=utf8&timeout=10s&readTimeout=10s&writeTimeout=10s&parseTime=true&loc=Local".
std::string Dsn(const Config& c);
// The same settings as SOCI's MySQL backend takes them ("db=... user=... host=... port=...").
std::string MySQLConnectText(const Config& c);
// The same settings as an ODBC connection text for the driver named by c.OdbcDriver
// ("DRIVER={...};SERVER=...;PORT=...;DATABASE=...;UID=...;PWD=...;CHARSET=...").
std::string OdbcConnectText(const Config& c);

// What a failed statement carries besides its text: the server's error number (MySQL) or the
// ODBC SQLSTATE, when the backend gave one.
struct SqlError {
  int Code = 0;
  std::string SqlState;
  bool ConnectionLost = false;
};

// The "no rows" answer of a single-row lookup (the statement ran and found nothing).
extern const errors::Error ErrNoRows;
bool IsNoRows(const errors::Error& err);

// The error of a write that changed nothing.
extern const errors::Error ErrNoRowsAffected;

// A write's count of affected rows, or the error of the statement (or of reading the count).
using ExecResult = errors::Result<int64_t>;
// The error of result as it is; 0 rows → ErrNoRowsAffected ("sql execute but no rows affected").
errors::Error VerifySqlExecuteResultAffected(const ExecResult& result);

// "(?,?,?)" for three values and the values in order; an empty text and no values for none.
template <class T>
std::pair<std::string, std::vector<T>> BuildInArrayCondition(const std::vector<T>& values) {
  if (values.empty()) return {};
  std::string text = "(";
  for (std::size_t i = 0; i < values.size(); ++i) text += i == 0 ? "?" : ",?";
  text += ")";
  return {text, values};
}

// Rewrites the "?" placeholders of q into SOCI's ":p1", ":p2", ... (quoted texts are left alone), so
// that one statement text serves both backends.
std::string Rebind(std::string_view q);

// One destination of a row scan, in column order. The plain kinds refuse NULL; the optional kinds
// take it as absent. Times are read as local date and time.
using TimePoint = std::chrono::system_clock::time_point;
using ScanDest = std::variant<std::string*, std::optional<std::string>*, int64_t*, std::optional<int64_t>*,
                              double*, TimePoint*, std::optional<TimePoint>*>;

// A result-row cursor.
class NextScanner {
 public:
  virtual ~NextScanner() = default;
  virtual bool Next() = 0;
  virtual errors::Error Scan(const std::vector<ScanDest>& dest) = 0;
  virtual errors::Error Close() = 0;
};

// A NextScanner over the rows of one SOCI query. The rowset and the session must outlive it.
class RowsScanner : public NextScanner {
 public:
  explicit RowsScanner(soci::rowset<soci::row>& rows);
  bool Next() override;
  errors::Error Scan(const std::vector<ScanDest>& dest) override;
  errors::Error Close() override;

 private:
  soci::rowset<soci::row>* rows_;
  soci::rowset<soci::row>::const_iterator it_;
  bool started_ = false;
  bool closed_ = false;
};

// Reads row's columns into dest in order.
errors::Error ScanRow(const soci::row& row, const std::vector<ScanDest>& dest);

std::string DemangledName(const char* mangled);

// Reads every row into a new record (newRecord) through its scan destinations (fieldsOf). rows
// absent → "next scanner is nil"; a scan error gives the records read so far and
// "scan rows to <type> failed: <cause>". rows is closed on every way out.
template <class T>
std::pair<std::vector<T>, errors::Error> ScanRowsToPointer(
    NextScanner* rows, const std::function<T()>& newRecord,
    const std::function<std::vector<ScanDest>(T&)>& fieldsOf) {
  if (rows == nullptr) return {{}, errors::Error::New("next scanner is nil")};
  struct Closer {
    NextScanner* r;
    ~Closer() { r->Close(); }
  } closer{rows};
  std::vector<T> out;
  out.reserve(64);
  while (rows->Next()) {
    T rec = newRecord();
    if (errors::Error err = rows->Scan(fieldsOf(rec))) {
      return {std::move(out),
              errors::Errorf("scan rows to {} failed: {}", DemangledName(typeid(T).name()), err)};
    }
    out.push_back(std::move(rec));
  }
  return {std::move(out), {}};
}

// The text of a caught exception as an error; SOCI's errors carry a SqlError.
errors::Error FromException(const std::exception& e);

// Counts one statement run through Run or RunBlocking in the metrics: its outcome (ok, no_rows,
// deadline, connection_lost, error; err null for ok) and how long it took, the wait for a session
// included.
void ObserveStatement(const errors::Error* err, std::chrono::steady_clock::time_point start);
// Makes the series of statements of every outcome, at zero, so that they are in the first scrape.
void DeclareMetrics();

// Local date and time, as the connection's "loc=Local" reads and writes DATETIME columns.
std::tm ToLocalTm(TimePoint tp);
TimePoint FromLocalTm(std::tm tm);

// The result type of DB::Run for a function returning R.
template <class R>
struct RunTraits {
  using Out = errors::Result<R>;
};
template <class R>
struct RunTraits<errors::Result<R>> {
  using Out = errors::Result<R>;
};
template <>
struct RunTraits<errors::Error> {
  using Out = errors::Result<void>;
};

struct PoolStats {
  std::size_t Open = 0;  // sessions open, in use or idle, and those cut off that the server still holds
  std::size_t InUse = 0;
  std::size_t Idle = 0;
  uint64_t ClosedMaxLifetime = 0;  // sessions closed because they were older than Life
  uint64_t ClosedMaxIdleTime = 0;  // sessions closed because they were idle longer than IdleLife
  uint64_t ClosedMaxIdle = 0;      // sessions closed because Idle were kept already
  // Sessions cut off at their deadline that the server has not let go yet (counted in Open).
  std::size_t Lingering = 0;
  // Places of the maximum kept for the session that ends cut-off statements (0 or 1).
  std::size_t Reserved = 0;
};

class DB {
 public:
  ~DB();
  DB(const DB&) = delete;
  DB& operator=(const DB&) = delete;

  // A copy of the settings the handle was made from.
  Config GetConfig() const { return config_; }
  const std::string& DriverName() const { return config_.Driver; }

  // A session borrowed from the pool; it goes back when the lease ends (or is closed when it was
  // lost). Blocking: call it from the blocking pool only.
  class Lease {
   public:
    Lease(DB* db, std::unique_ptr<soci::session> s, std::chrono::steady_clock::time_point created);
    Lease(Lease&&) noexcept;
    Lease& operator=(Lease&&) = delete;
    ~Lease();
    soci::session& operator*() { return *s_; }
    soci::session* operator->() { return s_.get(); }
    // The session is broken: close it instead of keeping it.
    void Discard() { discard_ = true; }
    // Its statement was cut off while the server ran it (server thread id): closed here, it keeps
    // its place among the open sessions until the server has let it go too.
    void Linger(uint64_t thread_id) { linger_ = thread_id; }

   private:
    DB* db_;
    std::unique_ptr<soci::session> s_;
    std::chrono::steady_clock::time_point created_;
    bool discard_ = false;
    uint64_t linger_ = 0;
  };
  // Waits while every allowed session is in use, at most until deadline (then an error wrapping
  // opctx::ErrDeadlineExceeded).
  errors::Result<Lease> Acquire(opctx::Clock::time_point deadline = opctx::kNoDeadline);
  // SELECT 1 on a pooled session. Blocking.
  errors::Error Ping();
  // Closes the idle sessions; later Acquire calls fail. Sessions in use close when they come back.
  // Idle sessions past Life or IdleLife are closed within about half of the shorter of the two
  // (at least 50 ms, at most 1 s) also while the pool is not used.
  void Close();
  PoolStats Stats();

  // The pool limits, as NewDatabase sets them from Conn.
  void SetMaxIdleConns(uint64_t n);
  void SetMaxOpenConns(uint64_t n);
  void SetConnMaxLifetime(std::chrono::nanoseconds d);
  void SetConnMaxIdleTime(std::chrono::nanoseconds d);

  // Runs fn(session) on the blocking pool with a pooled session and gives its value. fn may return
  // a value, nothing, an errors::Error or an errors::Result<T>; the result is flattened to
  // Result<T> (Result<void> for nothing and for an Error). An exception from SOCI becomes the error.
  // The deadline (the operation's) bounds the wait for a session; a statement whose deadline has
  // passed before it got its turn on the blocking pool is not run. At the deadline the caller stops
  // waiting: a statement that has not started yet (queued, waiting for a session, or connecting)
  // never runs, and a MySQL statement that is running, on a server that no longer answers, is cut
  // off by shutting its session's socket (the session is closed); both end with an error wrapping
  // opctx::ErrDeadlineExceeded. The server does not see the socket shut while the statement waits
  // (for a lock, say): the cut-off session is ended on the server too (SessionKiller) and keeps its
  // place among the open sessions until the server has let it go. Other drivers' statements run
  // until the driver's own time-out.
  template <class F>
  auto Run(F& fn, opctx::Clock::time_point deadline = opctx::kNoDeadline)
      -> asio::awaitable<typename RunTraits<std::invoke_result_t<F&, soci::session&>>::Out>;
  // The same for a function handed over as a temporary: Run keeps it until the statement ran. Only
  // outside a co_await expression (auto op = db.Run([..] {..}); co_await std::move(op);).
  template <class F>
  requires(!std::is_lvalue_reference_v<F>) auto Run(F&& fn,
                                                    opctx::Clock::time_point deadline = opctx::kNoDeadline)
      -> asio::awaitable<typename RunTraits<std::invoke_result_t<F&, soci::session&>>::Out>;

  // The blocking form of Run, for callers already on the blocking pool (or start-up).
  template <class F>
  auto RunBlocking(F& fn, opctx::Clock::time_point deadline = opctx::kNoDeadline) ->
      typename RunTraits<std::invoke_result_t<F&, soci::session&>>::Out;

  // A write with positional "?" arguments; gives the affected rows.
  template <class... Args>
  asio::awaitable<ExecResult> Exec(std::string query, Args... args) {
    co_return co_await ExecUntil(opctx::kNoDeadline, std::move(query), std::move(args)...);
  }
  // The same within an operation's deadline (see Run).
  template <class... Args>
  asio::awaitable<ExecResult> ExecUntil(opctx::Clock::time_point deadline, std::string query, Args... args) {
    auto work = [q = Rebind(query),
                 a = std::make_tuple(std::move(args)...)](soci::session& s) mutable -> ExecResult {
      soci::statement st = std::apply([&](auto&... v) { return Prepare(s, q, v...); }, a);
      st.execute(true);
      return static_cast<int64_t>(st.get_affected_rows());
    };
    co_return co_await Run(work, deadline);
  }

  // Prepares q (already rebound) with args bound by soci::use, in order.
  template <class... Args>
  static soci::statement Prepare(soci::session& s, const std::string& q, Args&... args) {
    auto prep = (s.prepare << q);
    (void)(prep, ..., soci::use(args));
    return soci::statement(prep);
  }

 private:
  friend errors::Result<std::shared_ptr<DB>> NewDatabase(const Config&, asio::thread_pool*,
                                                         std::source_location);
  DB(Config c, asio::thread_pool* blocking);
  errors::Result<std::unique_ptr<soci::session>> Open();

  // What a caller waiting with a deadline and the blocking thread running its statement share.
  class Watch {
   public:
    // The caller's side, at the deadline: true when the caller may go (the statement has not
    // started and now never will); a running statement's socket is shut down instead.
    bool Expire();
    // The blocking side: false when the caller has gone and fn must not run; fd is the session's
    // socket (-1: none that can be shut down), thread_id the server's id of the session (0: none).
    bool Start(int fd, uint64_t thread_id);
    // True when the statement was cut off at the deadline.
    bool Finish();
    // The session's server thread id given to Start (the blocking side's, after Finish).
    uint64_t ThreadId() const { return thread_id_; }

   private:
    enum class State { kWaiting, kRunning, kDone, kAbandoned };
    std::mutex mu_;
    State state_ = State::kWaiting;
    int fd_ = -1;
    uint64_t thread_id_ = 0;
    bool cut_ = false;
  };
  template <class Out>
  struct Call;
  // The socket under a MySQL session; -1 for the other drivers.
  int SocketOf(soci::session& s) const;
  // The server's thread id of a MySQL session; 0 for the other drivers.
  uint64_t ThreadIdOf(soci::session& s) const;
  // Run's body: fn is only touched to call it, after the watch (if any) has let it start; keep
  // holds an owned function until the statement ran.
  template <class Out, class F>
  asio::awaitable<Out> Dispatch(F* fn, std::shared_ptr<void> keep, opctx::Clock::time_point deadline);
  // One statement on a leased session, counted in the metrics.
  template <class F>
  auto RunWatched(F* fn, opctx::Clock::time_point deadline, Watch* watch) ->
      typename RunTraits<std::invoke_result_t<F&, soci::session&>>::Out;
  // RunWatched without the metrics.
  template <class F>
  auto RunLeased(F* fn, opctx::Clock::time_point deadline, Watch* watch) ->
      typename RunTraits<std::invoke_result_t<F&, soci::session&>>::Out;
  void Return(std::unique_ptr<soci::session> s, std::chrono::steady_clock::time_point created, bool discard,
              uint64_t linger);
  // A cut-off session the server has let go: its place is free.
  void ReleaseLingering();
  // The places of the maximum kept for the kill session; call with mu_ held.
  uint64_t ReservedLocked() const { return killer_ && max_open_ >= 2 ? 1 : 0; }
  // Closes idle sessions past their lifetime or idle time; call with mu_ held. Returns them so that
  // they are closed outside the lock.
  std::vector<std::unique_ptr<soci::session>> ExpireIdleLocked(std::chrono::steady_clock::time_point now);

  struct IdleSession {
    std::unique_ptr<soci::session> s;
    std::chrono::steady_clock::time_point created;
    std::chrono::steady_clock::time_point returned;
  };

  Config config_;
  asio::thread_pool* blocking_;
  std::unique_ptr<asio::thread_pool> own_blocking_;  // when no pool was handed over
  std::mutex mu_;
  std::condition_variable cv_;
  // Closes idle sessions past Life or IdleLife while nobody borrows any, so that a quiet process
  // does not keep them open on the server.
  void Reap();
  std::condition_variable reap_cv_;
  std::thread reaper_;
  net::DialBackoff connect_backoff_;  // new sessions, while the server refuses them
  // Ends cut-off MySQL sessions on the server; set by NewDatabase before the handle is shared, when
  // the maximum leaves room for its session beside the statements' (not 1).
  std::unique_ptr<SessionKiller> killer_;
  std::size_t lingering_ = 0;
  std::vector<IdleSession> idle_;  // most recently returned last
  std::size_t open_ = 0;
  bool closed_ = false;
  uint64_t max_idle_ = 10;
  uint64_t max_open_ = 50;  // 0: no limit
  std::chrono::nanoseconds max_life_{0};
  std::chrono::nanoseconds max_idle_time_{0};
  PoolStats counters_;
};

// Opens the pool, pings the server within Timeout and applies the Conn limits. Statements of Run go
// to blocking (the runtime's blocking pool); without one the handle keeps a small pool of its own.
// Blocking: call it at start-up, not on an I/O thread. Failure is logged ("connect to database
// failed") and returned as "connect to <driver> database <host>:<port> failed: <cause>".
// The error log names the caller's source position.
errors::Result<std::shared_ptr<DB>> NewDatabase(const Config& c, asio::thread_pool* blocking = nullptr,
                                                std::source_location loc = std::source_location::current());

// ---- implementation of the templates ----

namespace detail {
template <class R>
struct Flatten {
  static errors::Result<R> From(R&& v) { return std::move(v); }
};
template <class R>
struct Flatten<errors::Result<R>> {
  static errors::Result<R> From(errors::Result<R>&& v) { return std::move(v); }
};
}  // namespace detail

template <class F>
auto DB::RunBlocking(F& fn, opctx::Clock::time_point deadline) ->
    typename RunTraits<std::invoke_result_t<F&, soci::session&>>::Out {
  return RunWatched(&fn, deadline, nullptr);
}

template <class F>
auto DB::RunWatched(F* fn, opctx::Clock::time_point deadline, Watch* watch) ->
    typename RunTraits<std::invoke_result_t<F&, soci::session&>>::Out {
  const auto start = std::chrono::steady_clock::now();
  auto out = RunLeased(fn, deadline, watch);
  ObserveStatement(out ? nullptr : &out.error(), start);
  return out;
}

template <class F>
auto DB::RunLeased(F* fn, opctx::Clock::time_point deadline, Watch* watch) ->
    typename RunTraits<std::invoke_result_t<F&, soci::session&>>::Out {
  using R = std::invoke_result_t<F&, soci::session&>;
  using Out = typename RunTraits<R>::Out;
  if (deadline != opctx::kNoDeadline && opctx::Clock::now() >= deadline) {
    return Out(errors::unexpected(errors::Wrap(opctx::ErrDeadlineExceeded, "sql: statement not started")));
  }
  auto lease = Acquire(deadline);
  if (!lease) return Out(errors::unexpected(lease.error()));
  if (watch && !watch->Start(SocketOf(**lease), ThreadIdOf(**lease))) {
    return Out(errors::unexpected(errors::Wrap(opctx::ErrDeadlineExceeded, "sql: statement not started")));
  }
  // The statement's error, or the deadline's when it was cut off there.
  auto finish = [&](Out out) {
    if (watch && watch->Finish()) {
      lease->Discard();
      lease->Linger(watch->ThreadId());
      if (!out) return Out(errors::unexpected(errors::Wrap(opctx::ErrDeadlineExceeded, "sql: statement cut off")));
    }
    return out;
  };
  try {
    if constexpr (std::is_void_v<R>) {
      (*fn)(**lease);
      return finish(Out());
    } else if constexpr (std::is_same_v<R, errors::Error>) {
      errors::Error err = (*fn)(**lease);
      if (err) return finish(Out(errors::unexpected(err)));
      return finish(Out());
    } else {
      return finish(detail::Flatten<R>::From((*fn)(**lease)));
    }
  } catch (const std::exception& e) {
    errors::Error err = FromException(e);
    if (auto sql = err.As<SqlError>(); sql && sql->ConnectionLost) lease->Discard();
    return finish(Out(errors::unexpected(err)));
  }
}

// One statement awaited with a deadline: whoever ends it first (the blocking thread with the
// statement's result, the timer at the deadline) resumes the caller, once, on its own executor.
template <class Out>
struct DB::Call {
  Call(asio::any_io_executor e, asio::any_completion_handler<void(Out)> h)
      : ex(std::move(e)), timer(ex), handler(std::move(h)) {}

  void Complete(std::shared_ptr<Call> self, Out out) {
    asio::any_completion_handler<void(Out)> h;
    {
      std::lock_guard lock(mu);
      if (done) return;
      done = true;
      // swap, not move assignment: Boost 1.81's move assignment of any_completion_handler wraps the
      // source again instead of taking it over.
      h.swap(handler);
    }
    asio::dispatch(ex, [self = std::move(self), h = std::move(h), out = std::move(out)]() mutable {
      self->timer.cancel();
      std::move(h)(std::move(out));
    });
  }

  asio::any_io_executor ex;
  asio::steady_timer timer;
  Watch watch;
  std::mutex mu;
  bool done = false;
  asio::any_completion_handler<void(Out)> handler;
};

// Not a coroutine: only a pointer to the caller's function travels with the work, so nothing of it
// is copied into a coroutine frame or destroyed by one.
template <class Out, class F>
asio::awaitable<Out> DB::Dispatch(F* f, std::shared_ptr<void> keep, opctx::Clock::time_point deadline) {
  return asio::async_initiate<const asio::use_awaitable_t<>, void(Out)>(
      [this, f, keep = std::move(keep), deadline](auto handler) mutable {
        auto ex = asio::get_associated_executor(handler);
        if (deadline == opctx::kNoDeadline) {
          asio::post(*blocking_, [this, f, keep, handler = std::move(handler)]() mutable {
            Out out = RunWatched(f, opctx::kNoDeadline, nullptr);
            auto ex = asio::get_associated_executor(handler);
            asio::dispatch(
                ex, [h = std::move(handler), out = std::move(out)]() mutable { std::move(h)(std::move(out)); });
          });
          return;
        }
        auto call = std::make_shared<Call<Out>>(ex, asio::any_completion_handler<void(Out)>(std::move(handler)));
        call->timer.expires_at(deadline);
        call->timer.async_wait([call](const boost::system::error_code& ec) {
          if (ec) return;
          if (call->watch.Expire()) {
            call->Complete(call, Out(errors::unexpected(
                                     errors::Wrap(opctx::ErrDeadlineExceeded, "sql: statement not started"))));
          }
        });
        asio::post(*blocking_, [this, f, keep, deadline, call]() mutable {
          Out out = RunWatched(f, deadline, &call->watch);
          // The function is not touched again; an owned one goes with the work.
          keep.reset();
          call->Complete(call, std::move(out));
        });
      },
      asio::use_awaitable);
}

template <class F>
auto DB::Run(F& fn, opctx::Clock::time_point deadline)
    -> asio::awaitable<typename RunTraits<std::invoke_result_t<F&, soci::session&>>::Out> {
  using Out = typename RunTraits<std::invoke_result_t<F&, soci::session&>>::Out;
  return Dispatch<Out>(&fn, nullptr, deadline);
}

template <class F>
requires(!std::is_lvalue_reference_v<F>) auto DB::Run(F&& fn, opctx::Clock::time_point deadline)
    -> asio::awaitable<typename RunTraits<std::invoke_result_t<F&, soci::session&>>::Out> {
  using Out = typename RunTraits<std::invoke_result_t<F&, soci::session&>>::Out;
  // Owned on the heap from here on; the initiation and the work carry a shared pointer only.
  auto owned = std::make_shared<std::decay_t<F>>(std::move(fn));
  auto* f = owned.get();
  return Dispatch<Out>(f, std::move(owned), deadline);
}

}  // namespace tav::database
