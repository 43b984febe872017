#include "core/database/database.h"

#include <algorithm>
#include <chrono>

#include <boost/url/encode.hpp>
#include <boost/url/rfc/pchars.hpp>
#include <soci/soci.h>
#include <soci/mysql/soci-mysql.h>

#include "core/logger/logger.h"

namespace tav::database {

namespace {
std::string Quoted(const std::string& v) {
  // SOCI's connection text takes quoted values; a quote inside is escaped by doubling the backslash
  // rule of its parser.
  std::string out = "'";
  for (char c : v) {
    if (c == '\'' || c == '\\') out += '\\';
    out += c;
  }
  out += "'";
  return out;
}

template <class D>
int64_t Seconds(D d) {
  return std::chrono::duration_cast<std::chrono::seconds>(d).count();
}

std::string SociConnectText(const Config& c) {
  std::string s = "db=" + Quoted(c.Database);
  if (!c.Username.empty()) s += " user=" + Quoted(c.Username);
  if (!c.Password.empty()) s += " password=" + Quoted(c.Password);
  if (!c.Host.empty()) s += " host=" + Quoted(c.Host);
  if (c.Port != 0) s += " port=" + std::to_string(c.Port);
  if (!c.Charset.empty()) s += " charset=" + Quoted(c.Charset);
  int64_t t = Seconds(c.Timeout);
  if (c.Timeout.count() > 0) {
    t = std::max<int64_t>(t, 1);
    s += " connect_timeout=" + std::to_string(t) + " read_timeout=" + std::to_string(t) +
         " write_timeout=" + std::to_string(t);
  }
  return s;
}
}  // namespace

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
  s += "/" + boost::urls::encode(c.Database, boost::urls::pchars);
  std::vector<std::string> params;
  if (!c.Charset.empty()) params.push_back("charset=" + c.Charset);
  if (c.Timeout.count() > 0) {
    std::string t = logger::FormatDuration(std::chrono::duration_cast<std::chrono::nanoseconds>(c.Timeout));
    params.push_back("timeout=" + t);
    params.push_back("readTimeout=" + t);
    params.push_back("writeTimeout=" + t);
  }
  params.push_back("parseTime=true");
  params.push_back("loc=Local");
  for (std::size_t i = 0; i < params.size(); ++i) s += (i == 0 ? "?" : "&") + params[i];
  return s;
}

DB::~DB() = default;

DB::Lease::Lease(DB* db, std::unique_ptr<soci::session> s) : db_(db), s_(std::move(s)) {}
DB::Lease::Lease(Lease&& o) noexcept : db_(o.db_), s_(std::move(o.s_)) {}
DB::Lease::~Lease() {
  if (s_) db_->Return(std::move(s_));
}

errors::Result<std::unique_ptr<soci::session>> DB::Open() {
  if (config_.Driver != "mysql") {
    return errors::Fail("unsupported database driver " + config_.Driver);
  }
  try {
    auto s = std::make_unique<soci::session>(*soci::factory_mysql(), SociConnectText(config_));
    return s;
  } catch (const std::exception& e) {
    return errors::Fail(e.what());
  }
}

errors::Result<DB::Lease> DB::Acquire() {
  std::unique_lock lk(mu_);
  std::size_t max_open = config_.Conn.Maximum == 0 ? SIZE_MAX : config_.Conn.Maximum;
  cv_.wait(lk, [&] { return !idle_.empty() || open_ < max_open; });
  if (!idle_.empty()) {
    auto s = std::move(idle_.back());
    idle_.pop_back();
    return Lease(this, std::move(s));
  }
  ++open_;
  lk.unlock();
  auto s = Open();
  if (!s) {
    std::lock_guard g(mu_);
    --open_;
    cv_.notify_one();
    return errors::Fail(s.error());
  }
  return Lease(this, std::move(*s));
}

void DB::Return(std::unique_ptr<soci::session> s) {
  std::lock_guard lk(mu_);
  if (idle_.size() < std::max<std::size_t>(config_.Conn.Idle, 1)) {
    idle_.push_back(std::move(s));
  } else {
    --open_;
  }
  cv_.notify_one();
}

errors::Error DB::Ping() {
  auto lease = Acquire();
  if (!lease) return lease.error();
  try {
    int one = 0;
    (**lease) << "SELECT 1", soci::into(one);
  } catch (const std::exception& e) {
    return errors::Error::New(e.what());
  }
  return {};
}

errors::Result<std::shared_ptr<DB>> NewDatabase(const Config& c) {
  std::shared_ptr<DB> db(new DB(c));
  errors::Error err = db->Ping();
  if (err) {
    logger::Global().Errorw("connect to database failed",
                            {logger::F("driver", c.Driver), logger::F("host", c.Host),
                             logger::F("port", static_cast<int64_t>(c.Port)), logger::F("error", err.Text())});
    return errors::Fail(errors::Errorf("connect to {} database {}:{} failed: {}", c.Driver, c.Host, c.Port, err));
  }
  return db;
}

}  // namespace tav::database
