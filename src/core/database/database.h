#pragma once
// The process's one handle on the relational database: a pool of sessions opened from the
// `database-config` block, checked with a ping at start.
#include <condition_variable>
#include <cstddef>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "core/database/config.h"
#include "core/errors/error.h"

#include <soci/session.h>

namespace tav::database {

// The MySQL client driver's connection text, e.g.
// "u:p@tcp(127.0.0.1:3306)/d?charset=utf8&timeout=10s&readTimeout=10s&writeTimeout=10s&parseTime=true&loc=Local".
std::string Dsn(const Config& c);

class DB {
 public:
  ~DB();
  const Config& GetConfig() const { return config_; }

  // A session borrowed from the pool; it goes back when the lease ends. Blocking: call it from the
  // blocking pool only.
  class Lease {
   public:
    Lease(DB* db, std::unique_ptr<soci::session> s);
    Lease(Lease&&) noexcept;
    ~Lease();
    soci::session& operator*() { return *s_; }
    soci::session* operator->() { return s_.get(); }

   private:
    DB* db_;
    std::unique_ptr<soci::session> s_;
  };
  errors::Result<Lease> Acquire();
  // SELECT 1 on a pooled session.
  errors::Error Ping();

 private:
  friend errors::Result<std::shared_ptr<DB>> NewDatabase(const Config&);
  explicit DB(Config c) : config_(std::move(c)) {}
  errors::Result<std::unique_ptr<soci::session>> Open();
  void Return(std::unique_ptr<soci::session> s);

  Config config_;
  std::mutex mu_;
  std::condition_variable cv_;
  std::vector<std::unique_ptr<soci::session>> idle_;
  std::size_t open_ = 0;
};

// Opens the pool and pings the server within the configured time-out. Blocking.
errors::Result<std::shared_ptr<DB>> NewDatabase(const Config& c);

}  // namespace tav::database
