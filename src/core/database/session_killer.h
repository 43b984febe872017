#pragma once
// Ends on the server the MySQL sessions whose statements were cut off at their deadline. Cutting a
// statement off shuts its session's socket on this side only: the server keeps the connection, and
// the statement waiting in it (for a table lock, say), until it next reads from the socket, which
// may be much later. A pool that opened a new session for each one cut off would multiply its
// connections against a server already in trouble. So a cut-off session keeps its place among the
// pool's open sessions, and this component, through a session of its own kept for the purpose, ends
// it on the server (KILL CONNECTION with its thread id) and watches the processlist until the
// server has let it go; then it gives the place back (`released`).
//
// Thread ids are only unique within one run of the server: a kill asked for before the server
// restarted is not carried out on the restarted server (whose threads are all new), the place is
// simply given back. The kept session notices the restart by the server's start time.
//
// Its work runs on a thread of its own: a kill never holds a statement's thread or a caller.
#include <soci/session.h>

#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <thread>
#include <vector>

#include "core/errors/error.h"
#include "core/net/dial_backoff.h"

namespace tav::database {

class SessionKiller {
 public:
  using Opener = std::function<errors::Result<std::unique_ptr<soci::session>>()>;

  // open: opens the kept session (the pool's own connection settings); released: called once per
  // Kill, on the killer's thread, when the server has let that session go.
  SessionKiller(Opener open, std::function<void()> released);
  ~SessionKiller();  // Stop
  SessionKiller(const SessionKiller&) = delete;
  SessionKiller& operator=(const SessionKiller&) = delete;

  // Opens the kept session in the background.
  void Start();
  // Ends the work; places still held are not given back (the pool is closing).
  void Stop();

  // The session with this server thread id was cut off and its socket shut on this side.
  void Kill(uint64_t thread_id);

  // The kept session is open now.
  bool Connected() const;
  // Kills asked for and not yet let go by the server.
  size_t Pending() const;

  // How often the processlist is read while a killed session is still listed.
  static constexpr std::chrono::milliseconds kRecheck{20};

 private:
  struct Job {
    uint64_t id = 0;
    int64_t epoch = 0;  // the server's start time when the kill was asked for; 0: not known
    bool killed = false;
    bool gone = false;  // known gone without asking the processlist (the server restarted)
  };

  void Run();
  // Opens the kept session when there is none; false while it cannot.
  bool Connect();
  // One round over the jobs: kills those not killed yet, gives back those the server let go.
  void Work(std::vector<Job>& jobs);

  Opener open_;
  std::function<void()> released_;
  net::DialBackoff backoff_;

  mutable std::mutex mu_;
  std::condition_variable cv_;
  std::vector<Job> incoming_;
  size_t pending_ = 0;
  bool stop_ = false;
  bool connected_ = false;
  int64_t epoch_ = 0;  // of the server the kept session is on; 0: none yet

  std::unique_ptr<soci::session> session_;  // the killer's thread only
  std::thread thread_;
};

}  // namespace tav::database
