/*
 * Checks how Bind fills a struct from a request's path parameters, form values, headers and JSON
 * body, and which error text it gives when a value is missing or unfit. Two sample structs declare
 * their sources and rules through Fields(), and the fixture builds the RequestContext that Bind
 * reads. The cases cover precedence between sources, defaults, limits and broken bodies, and the
 * last test parses the rule strings on their own. An Error tests true when it holds a failure, so
 * ASSERT_FALSE(Bind(...)) means success.
 */
#include <gtest/gtest.h>

#include <boost/asio/io_context.hpp>
#include <boost/json.hpp>

#include "core/http/binder.h"

namespace tav::http {
namespace {

namespace bhttp = boost::beast::http;

// Draws on all four sources at once. Only the path parameter and data lack both a default and
// "optional", which is why the requests below carry data even when they test another field.
struct Sample {
  std::string RegisterCode;
  std::string Data;
  int64_t Count = 0;
  std::string Mode;
  double Ratio = 0;
  std::string Token;
  bool Enabled = false;
  std::vector<std::string> Names;
  boost::json::value Extra;

  // The static local is built on the first call and shared afterwards, so the returned reference
  // stays valid.
  static const Binding<Sample>& Fields() {
    static const auto b = Binding<Sample>()
                              .Path("registercode", &Sample::RegisterCode)
                              .Form("data", &Sample::Data)
                              .Form("count", &Sample::Count, "default=7,range=[0:100]")
                              .Form("mode", &Sample::Mode, "optional,options=on|off")
                              .Header("X-Token", &Sample::Token, "optional")
                              .Json("ratio", &Sample::Ratio, "optional,range=(0:1]")
                              .Json("enabled", &Sample::Enabled, "optional")
                              .Json("names", &Sample::Names, "optional")
                              .Json("extra", &Sample::Extra, "optional");
    return b;
  }
};

// Takes everything from the JSON body, so a body that is skipped shows up as a missing field.
struct JsonOnly {
  std::string Devsn;
  int32_t Status = 0;
  std::string Kind;
  // A check on the struct as a whole, for rules the field strings can't express. A default Error
  // means accepted, and a refusal's text comes out of Bind unchanged.
  errors::Error Validate() const {
    return Devsn == "bad" ? errors::Error::New("devsn refused") : errors::Error();
  }
  static const Binding<JsonOnly>& Fields() {
    static const auto b = Binding<JsonOnly>()
                              .Json("devsn", &JsonOnly::Devsn)
                              .Json("status", &JsonOnly::Status, "options=1|2")
                              .Json("kind", &JsonOnly::Kind, "default=plain");
    return b;
  }
};

// Owns the request under test. Each Make replaces ctx_, so a reference returned by an earlier call
// dangles after the next one.
class BinderTest : public ::testing::Test {
 protected:
  // A request as the server hands it to a handler: routed, body complete.
  RequestContext& Make(std::string target, std::string content_type, std::string body,
                       PathParams params = {{"registercode", "RC1"}}) {
    // Beast writes the HTTP version as an integer, so 11 is HTTP/1.1.
    RawRequest req{bhttp::verb::post, target, 11};
    // An empty argument leaves the header out altogether instead of sending an empty one.
    if (!content_type.empty()) req.set(bhttp::field::content_type, content_type);
    req.body() = std::move(body);
    ctx_ = std::make_unique<RequestContext>(std::move(req), "127.0.0.1:9", std::chrono::steady_clock::time_point::max(),
                                            io_.get_executor());
    // The route is the target without its query: "/x?data=d" gives "/x". Without a '?', find
    // returns npos and substr keeps the whole target.
    ctx_->SetRoute(target.substr(0, target.find('?')), std::move(params));
    return *ctx_;
  }
  // Declared before ctx_, so it is destroyed after the context that was given its executor.
  boost::asio::io_context io_;
  std::unique_ptr<RequestContext> ctx_;
};

TEST_F(BinderTest, FillsEachSource) {
  // The keys differ from the declared names in letter case, in the query and in the body alike.
  // Count stands in both with different values, 42 and 5, to show which one wins.
  auto& ctx = Make("/monit/server/RC1?Count=42&MODE=off", "application/x-www-form-urlencoded",
                   "DATA=%7B%22a%22%3A1%7D+x&count=5");
  // Make sets no header but Content-Type, and Raw() gives read-only access, hence the cast. The
  // lower-case name still matches "X-Token", as header names ignore case.
  const_cast<RawRequest&>(ctx.Raw()).set("x-token", "tok");
  Sample s;
  ASSERT_FALSE(Bind(ctx, s));
  EXPECT_EQ(s.RegisterCode, "RC1");
  EXPECT_EQ(s.Data, R"({"a":1} x)");  // form keys ignore case, '+' is a blank
  EXPECT_EQ(s.Count, 5);                 // a body value wins over the query's
  EXPECT_EQ(s.Mode, "off");
  EXPECT_EQ(s.Token, "tok");
}

TEST_F(BinderTest, DefaultsAndOptionalFields) {
  Sample s;
  // With no body at all, the query alone serves the form fields. A field with a default gets it,
  // while an optional one keeps the struct's own initial value.
  ASSERT_FALSE(Bind(Make("/x?data=d", "", ""), s));
  EXPECT_EQ(s.Count, 7);
  EXPECT_EQ(s.Mode, "");
  EXPECT_EQ(s.Ratio, 0);
}

TEST_F(BinderTest, FailureTextsNameTheField) {
  // Each row breaks one rule and otherwise supplies data, so that the check under test is reached.
  // The bracket decides whether a bound belongs to the range: (0:1] refuses 0, while [0:100] would
  // take 100 and refuses 101.
  const struct {
    std::string target, content_type, body, want;
  } cases[] = {
      {"/x", "", "", R"(field "data" is not set)"},
      {"/x?data=", "", "", R"(field "data" is not set)"},  // an empty form value is no value
      {"/x?data=d&count=abc", "", "", R"(type mismatch for field "count")"},
      {"/x?data=d&count=101", "", "", R"(value 101 for field "count" is out of range [0:100])"},
      {"/x?data=d&mode=auto", "", "", R"(value "auto" for field "mode" is not defined in options "on|off")"},
      {"/x?data=d", "application/json", R"({"ratio":0})", R"(value 0 for field "ratio" is out of range (0:1])"},
      {"/x?data=d", "application/json", R"({"enabled":"yes"})", R"(type mismatch for field "enabled")"},
      {"/x?data=d", "application/json", R"({"names":[1]})", R"(type mismatch for field "names")"},
      {"/x?data=%zz", "", "", "invalid form encoding: "},
  };
  for (const auto& c : cases) {
    Sample s;
    auto err = Bind(Make(c.target, c.content_type, c.body), s);
    ASSERT_TRUE(err) << c.target;
    // Compares only the start, because the invalid form encoding text goes on after its colon with
    // a detail not pinned here.
    EXPECT_TRUE(err.Text().starts_with(c.want)) << c.target << " gave " << err.Text();
  }
}

TEST_F(BinderTest, JsonBodyKeysIgnoreCaseAndExactKeysWin) {
  JsonOnly r;
  // "DEVSN" comes first in the body, yet the exact key wins; "Status" is accepted because no exact
  // "status" competes with it. The charset parameter doesn't stop the body from counting as JSON.
  ASSERT_FALSE(Bind(Make("/x", "application/json; charset=utf-8", R"({"DEVSN":"upper","devsn":"exact","Status":2})"), r));
  EXPECT_EQ(r.Devsn, "exact");
  EXPECT_EQ(r.Status, 2);
  EXPECT_EQ(r.Kind, "plain");

  Sample s;
  ASSERT_FALSE(Bind(Make("/x?data=d", "application/json",
                         R"({"Ratio":0.5,"ENABLED":true,"names":["a","b"],"extra":{"k":[1,2]}})"),
                    s));
  EXPECT_EQ(s.Ratio, 0.5);
  EXPECT_TRUE(s.Enabled);
  EXPECT_EQ(s.Names, (std::vector<std::string>{"a", "b"}));
  EXPECT_EQ(boost::json::serialize(s.Extra), R"({"k":[1,2]})");
}

TEST_F(BinderTest, JsonBodyReadOnlyWhenDeclaredAndWithinLimit) {
  JsonOnly r;
  // Not JSON by its Content-Type: the body is not read, so the field is missing.
  auto err = Bind(Make("/x", "text/plain", R"({"devsn":"a","status":1})"), r);
  ASSERT_TRUE(err);
  EXPECT_EQ(err.Text(), R"(field "devsn" is not set)");

  // One body is cut off; the other is valid JSON but an array, which has no members to bind.
  for (const auto& body : {std::string(R"({"devsn":)"), std::string("[1]")}) {
    EXPECT_TRUE(Bind(Make("/x", "application/json", body), r)) << body;
  }

  // The padding alone reaches kMaxJsonBody, so the text around it pushes the body over the limit.
  // Devsn and status are valid, which leaves the size as the only reason to fail.
  std::string big = R"({"devsn":"a","status":1,"pad":")" + std::string(kMaxJsonBody, 'x') + "\"}";
  err = Bind(Make("/x", "application/json", big), r);
  ASSERT_TRUE(err);
  EXPECT_EQ(err.Text(), "http: request body too large");

  // Options are compared as text even for an integer field, so the value appears in quotes, unlike
  // in the range error.
  EXPECT_EQ(Bind(Make("/x", "application/json", R"({"devsn":"a","status":3})"), r).Text(),
            R"(value "3" for field "status" is not defined in options "1|2")");
  // Both fields pass their own rules here, so the refusal can only come from Validate.
  EXPECT_EQ(Bind(Make("/x", "application/json", R"({"devsn":"bad","status":1})"), r).Text(), "devsn refused");
}

TEST_F(BinderTest, MultipartFieldsAndFiles) {
  // The line break before a delimiter belongs to the delimiter, not to the data. The one inside
  // "bin\r\nary" isn't followed by a delimiter and must survive.
  const std::string body =
      "preamble\r\n"
      "--XyZ\r\n"
      "Content-Disposition: form-data; name=\"Data\"\r\n\r\n"
      "{\"RegisterInfo\":{}}\r\n"
      "--XyZ\r\n"
      "Content-Disposition: form-data; name=\"file\"; filename=\"a.bin\"\r\n"
      "Content-Type: application/octet-stream\r\n\r\n"
      "bin\r\nary\r\n"
      "--XyZ--\r\n";
  auto& ctx = Make("/x", "multipart/form-data; boundary=XyZ", body);
  Sample s;
  ASSERT_FALSE(Bind(ctx, s));
  EXPECT_EQ(s.Data, R"({"RegisterInfo":{}})");
  // Files aren't bound to struct fields. They are read from the context's form, which is still
  // available after Bind has used it.
  auto form = ctx.Multipart();
  ASSERT_TRUE(form);
  const MultipartPart* file = (*form)->File("file");
  ASSERT_NE(file, nullptr);
  EXPECT_EQ(file->filename, "a.bin");
  EXPECT_EQ(file->data, "bin\r\nary");
}

TEST_F(BinderTest, BrokenMultipartIsAnError) {
  const struct {
    std::string content_type, body;
  } cases[] = {
      {"multipart/form-data", "--a\r\n\r\nx\r\n--a--"},                                   // no boundary
      {"multipart/form-data; boundary=a", "no delimiter at all"},                            //
      {"multipart/form-data; boundary=a", "--a\r\nContent-Disposition: form-data"},          // headers cut
      {"multipart/form-data; boundary=a", "--a\r\nContent-Disposition: form-data; name=\"data\"\r\n\r\nv"},  // no end
      {"multipart/form-data; boundary=a", "--a\r\nno colon here\r\n\r\nv\r\n--a--"},
      {"multipart/form-data; boundary=\"a", "--a--"},
  };
  // The query supplies data in each case, so an error can't be blamed on a missing field; it has
  // to come from the multipart body or its header.
  for (const auto& c : cases) {
    Sample s;
    EXPECT_TRUE(Bind(Make("/x?data=q", c.content_type, c.body), s)) << c.body;
  }
}

TEST(FieldAnnotations, Vocabulary) {
  // A default may contain a comma: "b" is no known rule, so it stays part of the default, which
  // becomes "a,b". A range with no upper bound, [1:], accepts 1 and anything larger.
  auto ann = ParseFieldAnnotations("optional,default=a,b,options=x|y,range=[1:]");
  ASSERT_TRUE(ann);
  EXPECT_TRUE(ann->optional);
  EXPECT_EQ(*ann->default_value, "a,b");
  EXPECT_EQ(ann->options, (std::vector<std::string>{"x", "y"}));
  ASSERT_TRUE(ann->range);
  EXPECT_TRUE(ann->range->Contains(1));
  EXPECT_FALSE(ann->range->Contains(0.5));
  EXPECT_TRUE(ann->range->Contains(1e9));
  // In turn: bounds in reverse order, missing brackets, an unknown word with no default before it
  // to join, and a bound that isn't a number.
  for (auto bad : {"range=[1:0]", "range=1:2", "bogus", "range=[a:2]"}) {
    EXPECT_FALSE(ParseFieldAnnotations(bad)) << bad;
  }
}

}  // namespace
}  // namespace tav::http
