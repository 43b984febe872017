// The report reply kind of the software and online-log routes: a backend's remote error is answered
// with its own message, 400 for the code "10400" and 500 for any other; every other failure is 502
// with the error's text; nothing sets a Content-Type.
#include <gtest/gtest.h>

#include "core/http/reply_kinds.h"
#include "pkg/qerror/remote_error.h"

namespace tav::http {
namespace {

TEST(ReportReply, RemoteErrorsAndOtherFailures) {
  const auto remote400 = qerror::NewRemoteError("10400", "bad - input");
  const struct {
    errors::Error err;
    int status;
    std::string body;
  } cases[] = {
      {remote400, 400, "bad - input"},
      {qerror::NewRemoteError("10500", "store down"), 500, "store down"},
      {qerror::NewRemoteError("", "no code"), 500, "no code"},
      // Recognised through wrapping and from the text alone.
      {errors::Errorf("report software: {}", remote400), 400, "bad - input"},
      {errors::Error::New("remote error: 10400 - from text"), 400, "from text"},
      {errors::Error::New("remote error: no separator"), 502, "remote error: no separator"},
      {errors::NewRpcError(14, "connection refused"), 502,
       "rpc error: code = Unavailable desc = connection refused"},
      {errors::NewRpcError(3, "remote error: 10400 - inside a status"), 502,
       "rpc error: code = InvalidArgument desc = remote error: 10400 - inside a status"},
  };
  for (const auto& c : cases) {
    const Response r = reply::Report{}(errors::Result<std::string>(errors::Fail(c.err)));
    EXPECT_EQ(r.status, c.status) << c.err.Text();
    EXPECT_EQ(r.body, c.body);
    EXPECT_TRUE(r.headers.empty()) << c.err.Text();
  }
  const Response ok = reply::Report{}(errors::Result<std::string>("OK"));
  EXPECT_EQ(ok.status, 200);
  EXPECT_EQ(ok.body, "OK");
  EXPECT_TRUE(ok.headers.empty());
}

}  // namespace
}  // namespace tav::http
