#pragma once
// Redis in the metrics, counted where the client does the work: every command by name and outcome
// and every round trip's time at the single-node router (through which the cluster and sentinel
// routers send too), connections, cluster redirections and sentinel master changes.
#include <chrono>
#include <string_view>
#include <vector>

#include "core/errors/error.h"
#include "pkg/qredis/command.h"
#include "pkg/qredis/reply.h"

namespace tav::qredis {

// The commands of one round trip and what came of them: each reply's outcome (ok, error_reply,
// redirected) or the failure of them all (failed, timeout), and the time since start.
void ObserveExec(const std::vector<Command>& cmds, const errors::Result<std::vector<Reply>>& result,
                 std::chrono::steady_clock::time_point start);
// A connection dial: made or failed (a socket connected to itself counts as failed).
void CountDial(bool ok);
// A call that found no connection and failed at once, without a dial, while its server's dials
// back off.
void CountDialDeferred();
// Connections alive now (made and not yet destroyed).
void CountConnection(int delta);
// A cluster reply that sent a command elsewhere: "moved", "ask", "tryagain", "clusterdown".
void CountRedirect(std::string_view kind);
// The sentinel router dropped the master it used after a failed call, to look it up again.
void CountMasterDropped();
// Makes the series above whose labels are known at start, at zero, so that they are in the first
// scrape (a counter that appears at its first event loses that event to rate()).
void DeclareMetrics();

}  // namespace tav::qredis
