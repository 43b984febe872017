/*
 * Pins the exact text given for durations and for the log line of a finished job, whose durations
 * use the same notation.
 */
#include "pkg/qsync/task_detail.h"

#include <gtest/gtest.h>

#include "pkg/qsync/sync_task_manager.h"

namespace tav::qsync {
namespace {

using namespace std::chrono_literals;

TEST(FormatDuration, MatchesThePlatformsText) {
  struct Case {
    std::chrono::nanoseconds d;
    const char* want;
  };
  // Below one second the unit shrinks to ms, microseconds or ns. Once hours appear, minutes and
  // seconds are written even when zero, so 2h + 500ms reads 2h0m0.5s.
  const Case cases[] = {
      {0ns, "0s"},
      {850ns, "850ns"},
      {1000ns, "1\u00b5s"},
      {1500ns, "1.5\u00b5s"},
      {2250us, "2.25ms"},
      {1234567ns, "1.234567ms"},
      {5ms, "5ms"},
      {1s, "1s"},
      {1500ms, "1.5s"},
      {90s, "1m30s"},
      {2h + 500ms, "2h0m0.5s"},
      {1h + 1ns, "1h0m0.000000001s"},
      {-1500us, "-1.5ms"},
  };
  for (const auto& c : cases) EXPECT_EQ(FormatDuration(c.d), c.want) << c.d.count();
}

TEST(DetailLogText, NamesRetriesErrorsAndDurations) {
  TaskDetail d;
  d.Name = "server.heartbeat.reportClientStatus.SN1";
  d.Retries = 1;
  // One space joins the messages, so nothing marks where the first ends; only the count of 2 does.
  d.Errs = {errors::Error::New("dial failed"), errors::Error::New("rpc error: code = Unavailable")};
  d.Durations = {3ms, 1500us};
  EXPECT_EQ(DetailLogText(d),
            "sync task run finish, named server.heartbeat.reportClientStatus.SN1 retries 1 times has 2 "
            "errors [dial failed rpc error: code = Unavailable] used durations [3ms 1.5ms]");

  TaskDetail empty;
  empty.Name = "x";
  EXPECT_EQ(DetailLogText(empty),
            "sync task run finish, named x retries 0 times has 0 errors [] used durations []");
}

}  // namespace
}  // namespace tav::qsync
