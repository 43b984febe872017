// The outbound HTTP client against the fake platform's HTTP services and a raw socket server: what
// goes on the wire, which failures are errors and which are responses, and connection reuse.
#include "pkg/httputils/httputils.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <atomic>
#include <boost/asio/thread_pool.hpp>
#include <chrono>
#include <memory>
#include <set>
#include <string>
#include <thread>
#include <vector>

#include "fake_platform.h"
#include "http_fake.h"
#include "raw_http_server.h"
#include "support/io_runner.h"

namespace tav::httputils {
namespace {

using std::chrono::milliseconds;
using ::testing::HasSubstr;

// Header names match without regard to case, and the first match wins. The length check must come
// first, because std::equal walks k's length over name and would run past a shorter one. The casts
// keep std::tolower defined for bytes above 127. The "<absent>" marker tells a header that was not
// sent from one sent with an empty value.
std::string HeaderOf(const fakeplatform::Call& call, std::string_view name) {
  for (const auto& [k, v] : call.metadata) {
    if (k.size() == name.size() && std::equal(k.begin(), k.end(), name.begin(), [](char a, char b) {
          return std::tolower(static_cast<unsigned char>(a)) == std::tolower(static_cast<unsigned char>(b));
        })) {
      return v;
    }
  }
  return "<absent>";
}

// Each test gets a fake platform of its own, so recorded calls start empty, while the client's
// connection counter is read as a difference because it carries over between tests.
class HttpUtilsTest : public ::testing::Test {
 protected:
  void SetUp() override {
    auto fake = fakeplatform::FakePlatform::Start({});
    ASSERT_TRUE(fake) << fake.error().Text();
    fake_ = std::move(*fake);
  }
  // Waits for work still queued on the pool before the members it may use are destroyed.
  void TearDown() override { pool_.join(); }

  // Starts the DoRequest coroutine and blocks the test thread until it has a result, so the tests
  // read as plain sequential code.
  errors::Result<Response> Do(std::string method, std::string url, Header headers = {}, std::string body = {},
                              milliseconds timeout = milliseconds(0)) {
    return io_.Run(
        DoRequest(pool_, std::move(method), std::move(url), std::move(headers), std::move(body), timeout));
  }
  std::string Url(std::string_view path) const { return fake_->HttpUrl() + std::string(path); }

  std::unique_ptr<fakeplatform::FakePlatform> fake_;
  boost::asio::thread_pool pool_{2};
  support::IoRunner io_;
};

TEST_F(HttpUtilsTest, SendsMethodHeadersAndBodyAsGiven) {
  auto resp = Do("GET", Url(fakeplatform::kAuthorizedPath),
                 {{"Authorization", "Bearer abc def"}, {"Content-Type", "application/json"}}, "{}");
  ASSERT_TRUE(resp) << resp.error().Text();
  EXPECT_EQ(resp->StatusCode, 200);
  EXPECT_EQ(resp->Status, "200 OK");

  auto calls = fake_->Calls(fakeplatform::kAuthorizedPath);
  ASSERT_EQ(calls.size(), 1u);
  EXPECT_EQ(calls[0].http_method, "GET");
  EXPECT_EQ(calls[0].raw, "{}");
  EXPECT_EQ(HeaderOf(calls[0], "Authorization"), "Bearer abc def");
  EXPECT_EQ(HeaderOf(calls[0], "Content-Type"), "application/json");
  // An Expect header would ask the server to approve the request before the body is sent, so the
  // client must not add one.
  EXPECT_EQ(HeaderOf(calls[0], "Expect"), "<absent>");
}

TEST_F(HttpUtilsTest, AddsNoContentTypeOfItsOwn) {
  // The body looks like form data on purpose: the client must not guess a type from it when the
  // caller gave none.
  auto resp = Do("POST", Url(fakeplatform::kUsbApprovalPath), {}, "a=b");
  ASSERT_TRUE(resp) << resp.error().Text();
  auto calls = fake_->Calls(fakeplatform::kUsbApprovalPath);
  ASSERT_EQ(calls.size(), 1u);
  EXPECT_EQ(calls[0].raw, "a=b");
  EXPECT_EQ(HeaderOf(calls[0], "Content-Type"), "<absent>");
}

TEST_F(HttpUtilsTest, AnyStatusIsAResponseWithItsReasonHeadersAndBody) {
  // LoadScript yields an error value, so false means the script was loaded. The rule makes the
  // policy call answer 502 with text that is not JSON, and the client must hand both over
  // unjudged.
  ASSERT_FALSE(fake_->LoadScript(R"({"rules": [
      {"method": "/publishStrategyToHost", "response": "not json at all", "http_status": 502}]})"));
  auto resp = Do("PUT", Url(fakeplatform::kPolicyPath), {{"Content-Type", "application/json"}}, "{}");
  ASSERT_TRUE(resp) << resp.error().Text();
  EXPECT_EQ(resp->StatusCode, 502);
  EXPECT_EQ(resp->Status, "502 Bad Gateway");
  EXPECT_EQ(resp->Header("content-type"), "text/plain; charset=utf-8");
  auto body = resp->ReadBody();
  ASSERT_TRUE(body);
  EXPECT_EQ(*body, "not json at all");
  EXPECT_EQ(fake_->Calls(fakeplatform::kPolicyPath).at(0).http_method, "PUT");
}

// Requests that cannot be built are errors, and nothing is sent.
TEST_F(HttpUtilsTest, RefusesRequestsThatCannotBeBuilt) {
  const std::string host = fake_->HttpAddress();
  // The cases cover the scheme, the host, the method and the headers. In "localhost:port/..." the
  // word before the colon can itself be parsed as a scheme, so that case expects a shorter piece
  // of text. A CR LF inside a header value would end the line and start a second header on the
  // wire, so it has to be refused, not sent as given.
  struct Case {
    std::string method, url;
    Header headers;
    std::string want;
  } cases[] = {
      {"GET", host + "/zel/v2/terminal/authorized", {}, "unsupported protocol scheme"},
      {"GET",
       "localhost:" + std::to_string(fake_->HttpPort()) + "/addUsbApproval",
       {},
       "unsupported protocol"},
      {"GET", "ftp://" + host + "/addUsbApproval", {}, "unsupported protocol scheme \"ftp\""},
      {"GET", "http:///addUsbApproval", {}, "no Host"},
      {"GET", "", {}, "unsupported protocol scheme"},
      {"GE T", Url(fakeplatform::kUsbApprovalPath), {}, "invalid method"},
      {"GET",
       Url(fakeplatform::kUsbApprovalPath),
       {{"X-A", "1\r\nX-Injected: 1"}},
       "invalid header field value"},
      {"GET", Url(fakeplatform::kUsbApprovalPath), {{"Bad Name", "1"}}, "invalid header field name"},
  };
  for (const auto& c : cases) {
    auto resp = Do(c.method, c.url, c.headers, "{}");
    ASSERT_FALSE(resp) << c.url;
    EXPECT_THAT(resp.error().Text(), HasSubstr(c.want)) << c.url;
  }
  // Looks at calls on all paths after the loop, so one check covers all eight cases.
  EXPECT_TRUE(fake_->Calls().empty());
}

TEST_F(HttpUtilsTest, UnreachableServerIsAnError) {
  // Starting and destroying a real server yields a port number that was free a moment ago, with no
  // need for a fixed one.
  auto closed = std::make_unique<support::RawHttpServer>("");
  const std::string url = closed->Url() + "/x";
  closed.reset();  // nothing listens on the port any more
  auto resp = Do("POST", url, {}, "{}");
  ASSERT_FALSE(resp);
  // The error names the failed call: the method is written "Post" although "POST" was passed,
  // followed by the quoted URL.
  EXPECT_THAT(resp.error().Text(), HasSubstr("Post \"" + url + "\""));
}

TEST_F(HttpUtilsTest, TimeoutBoundsTheExchange) {
  // The server reads the request headers and then stays silent, so only the 200 ms bound can end
  // the call. No status line arrived, which makes this an error and not a response.
  support::RawHttpServer silent("", /*hold=*/true);
  auto resp = Do("GET", silent.Url() + "/x", {}, {}, milliseconds(200));
  ASSERT_FALSE(resp);
  EXPECT_THAT(resp.error().Text(), HasSubstr("timed out"));
}

// Status and headers arrived but the body broke off: a response whose body cannot be read in full.
TEST_F(HttpUtilsTest, BodyCutShortIsAResponseWithABodyError) {
  // Announces 100 body bytes, sends 6 and closes.
  support::RawHttpServer cut("HTTP/1.1 200 OK\r\nContent-Length: 100\r\n\r\n{\"ret\"");
  auto resp = Do("POST", cut.Url() + "/x", {}, "{}");
  ASSERT_TRUE(resp) << resp.error().Text();
  EXPECT_EQ(resp->StatusCode, 200);
  // The call itself succeeded, so the broken body shows up only here; callers have to check
  // ReadBody as well as the result.
  auto body = resp->ReadBody();
  ASSERT_FALSE(body);
  EXPECT_THAT(body.error().Text(), HasSubstr("reading the response body"));
}

// A body past the cap is not read on: the response says so, whether the peer announced its length or
// streamed it in chunks; a body of exactly the cap is whole.
TEST_F(HttpUtilsTest, ResponseBodyIsCapped) {
  const std::string body(1000, 'x');
  // 3e8 is 1000 in hexadecimal, the size of the single chunk; the zero-sized chunk ends the body.
  const std::string chunked_body = "3e8\r\n" + body + "\r\n0\r\n\r\n";
  struct Case {
    const char* name;
    std::string reply;
    size_t cap;
    bool whole;
  } cases[] = {
      {"announced length over the cap", "HTTP/1.1 200 OK\r\nContent-Length: 1000\r\n\r\n" + body, 999, false},
      {"chunks over the cap", "HTTP/1.1 200 OK\r\nTransfer-Encoding: chunked\r\n\r\n" + chunked_body, 999,
       false},
      {"exactly the cap", "HTTP/1.1 200 OK\r\nContent-Length: 1000\r\n\r\n" + body, 1000, true},
      {"no cap", "HTTP/1.1 200 OK\r\nContent-Length: 1000\r\n\r\n" + body, 0, true},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    support::RawHttpServer server(c.reply);
    // Calls DoRequest directly because the fixture's Do passes a time bound only, and the cap
    // travels in Limits. A cap of 0 means no cap, as the last case shows.
    auto resp =
        io_.Run(DoRequest(pool_, "POST", server.Url() + "/x", {}, "{}", Limits(milliseconds(0), c.cap)));
    ASSERT_TRUE(resp) << resp.error().Text();
    EXPECT_EQ(resp->StatusCode, 200);
    auto read = resp->ReadBody();
    if (c.whole) {
      ASSERT_TRUE(read) << read.error().Text();
      EXPECT_EQ(*read, body);
    } else {
      ASSERT_FALSE(read);
      EXPECT_THAT(read.error().Text(), HasSubstr("response body larger than 999 bytes"));
      // What is kept of an oversized body never exceeds the cap either.
      EXPECT_LE(resp->Body.size(), 999u);
    }
  }
}

// Status and headers arrived, then the peer went silent: the time bound ends the exchange and the
// body is reported cut short.
TEST_F(HttpUtilsTest, TimeoutCutsASilentBodyShort) {
  // One byte of the announced 100 arrives and the connection stays open, so neither a full body
  // nor a close can end the read; the 300 ms bound has to.
  support::RawHttpServer stalled("HTTP/1.1 200 OK\r\nContent-Length: 100\r\n\r\n{", /*hold=*/false,
                                 /*keep_open=*/true);
  auto resp = Do("GET", stalled.Url() + "/x", {}, {}, milliseconds(300));
  ASSERT_TRUE(resp) << resp.error().Text();
  auto body = resp->ReadBody();
  ASSERT_FALSE(body);
  EXPECT_THAT(body.error().Text(), HasSubstr("timed out"));
}

TEST_F(HttpUtilsTest, SequentialCallsReuseOneConnection) {
  // The counter includes connections opened by earlier tests, so only its growth counts. The fake
  // is new for this test, so the first call has to open one connection and the other four should
  // reuse it.
  const int64_t opened_before = Client::Default().ConnectionsOpened();
  for (int i = 0; i < 5; ++i) {
    auto resp = Do("GET", Url(fakeplatform::kAuthorizedPath), {{"Authorization", "t"}}, "{}");
    ASSERT_TRUE(resp) << resp.error().Text();
    ASSERT_EQ(resp->StatusCode, 200);
  }
  std::set<std::string> peers;
  // The fake records the peer of each call; five calls from one peer came over the same client
  // connection.
  for (const auto& call : fake_->Calls(fakeplatform::kAuthorizedPath)) peers.insert(call.peer);
  EXPECT_EQ(peers.size(), 1u);
  EXPECT_EQ(Client::Default().ConnectionsOpened() - opened_before, 1);
}

// Calls from several threads at once each get a handle of their own and a whole answer.
TEST_F(HttpUtilsTest, ConcurrentCallsFromManyThreads) {
  constexpr int kThreads = 8, kCalls = 25;
  std::atomic<int> ok{0};
  std::vector<std::thread> threads;
  for (int t = 0; t < kThreads; ++t) {
    threads.emplace_back([&, t] {
      for (int i = 0; i < kCalls; ++i) {
        // Each body is unique because i stays below 1000: thread 3, call 7 sends {"n":3007}.
        const std::string body = "{\"n\":" + std::to_string(t * 1000 + i) + "}";
        auto resp = Client::Default().Do("POST", Url(fakeplatform::kExitDomainTokenPath),
                                         {{"Content-Type", "application/json"}}, body, milliseconds(0));
        // Successes are counted, not asserted, since a fatal assertion inside the lambda would
        // only leave that lambda. The total is compared after all threads are joined.
        if (resp && resp->StatusCode == 200 &&
            resp->Body.find(fakeplatform::kDefaultExitDomainToken) != std::string::npos) {
          ++ok;
        }
      }
    });
  }
  for (auto& th : threads) th.join();
  EXPECT_EQ(ok.load(), kThreads * kCalls);
  std::set<std::string> bodies;
  for (const auto& call : fake_->Calls(fakeplatform::kExitDomainTokenPath)) bodies.insert(call.raw);
  // The set folds duplicates, so 200 distinct bodies (8 threads times 25 calls) show that no
  // request was lost or sent with another thread's body.
  EXPECT_EQ(bodies.size(), static_cast<size_t>(kThreads * kCalls));
}

}  // namespace
}  // namespace tav::httputils
