/*
 * Checks the service's error codes and the reply built from them. AsError turns a code into an
 * ordinary error, which may be wrapped on its way up; ParseError then searches that error for the
 * code and fills the reply's number, message and description. ToJson writes those three fields
 * out.
 */
#include "entity/err_code.h"

#include <gtest/gtest.h>

#include "core/errors/error.h"
#include "entity/common_response.h"

namespace tav::entity {
namespace {

// For a non-zero code the reply number is 300000 plus its value, so 3 is sent as 300003; success
// stays 0.
struct CodeRow {
  ErrCode code;
  int64_t reply;
  const char* message;
  const char* description;
};

TEST(ErrCode, TableOfCodes) {
  const CodeRow rows[] = {
      {ErrSuccess, 0, "Success", "成功"},
      {ErrServerInternal, 300001, "server internal error", "服务内部错误"},
      {ErrBadRequestParameter, 300002, "bad request parameter", "请求参数错误"},
      {ErrTerminalNotExist, 300003, "terminal not exist", "终端不存在"},
      {ErrTerminalAlreadyExist, 300004, "terminal already exist", "终端已经存在"},
      {ErrAuthFailed, 300005, "auth failed", "认证失败"},
      {ErrApplyExitDomainTokenFailed, 300006, "apply exit domain token failed", "申请退域令牌失败"},
      {ErrDatabaseOperatorFailed, 300007, "database operator failed", "数据库操作失败"},
      {ErrExitDomainTokenExpired, 300008, "exit domain token already expired", "退域令牌已经过期"},
      {ErrExitDomainTokenNotExist, 300009, "termianl exit domain token not exist", "终端不存在退域令牌"},
      {ErrCode(12), 300012, "server internal error", "ErrCode(12)"},
  };
  for (const auto& row : rows) {
    SCOPED_TRACE(row.code.Value());
    EXPECT_EQ(row.code.Int64(), row.reply);
    EXPECT_EQ(row.code.Error(), row.message);
    EXPECT_EQ(row.code.String(), row.description);
  }
  // Value() is the bare 9, whereas Int64() gives 300009 for the same code.
  EXPECT_EQ(ErrExitDomainTokenNotExist.Value(), 9);
}

TEST(ErrCode, AsErrorCarriesTheMessageAndSurvivesWrapping) {
  errors::Error err = AsError(ErrTerminalNotExist);
  EXPECT_EQ(err.Text(), "terminal not exist");
  errors::Error wrapped = errors::Wrap(errors::Errorf("find terminal {}: {}", "dev-1", err), "exit domain");
  EXPECT_EQ(wrapped.Text(), "exit domain: find terminal dev-1: terminal not exist");
  EXPECT_EQ(errors::Find<ErrCode>(wrapped), ErrTerminalNotExist);
  EXPECT_EQ(FindErrCode(wrapped), ErrTerminalNotExist);
  EXPECT_FALSE(FindErrCode(errors::Error::New("terminal not exist")));
}

struct ParseRow {
  const char* name;
  errors::Error err;
  int64_t code;
  const char* message;
  const char* describe;
};

// An error without a code is answered as 300001, and its own text does not reach the reply. In the
// last row the search goes past "deadlock", which carries no code, to the second wrapped error.
TEST(CommonResponse, ParseError) {
  const ParseRow rows[] = {
      {"absent", errors::Error(), 0, "Success", "成功"},
      {"wrapped code 3", errors::Errorf("query: {}", AsError(ErrTerminalNotExist)), 300003,
       "terminal not exist", "终端不存在"},
      {"bare code 8", AsError(ErrExitDomainTokenExpired), 300008, "exit domain token already expired",
       "退域令牌已经过期"},
      {"plain error", errors::Error::New("connection refused"), 300001, "server internal error",
       "服务内部错误"},
      {"code beside a database error",
       errors::Error::Wrapping("save token",
                               {errors::Error::New("deadlock"), AsError(ErrDatabaseOperatorFailed)}),
       300007, "database operator failed", "数据库操作失败"},
  };
  for (const auto& row : rows) {
    SCOPED_TRACE(row.name);
    CommonResponse resp = NewCommonResponse();
    resp.ParseError(row.err);
    EXPECT_EQ(resp.Code, row.code);
    EXPECT_EQ(resp.Message, row.message);
    EXPECT_EQ(resp.Describe, row.describe);
  }
}

// ParseError returns the response, so calls can be chained. The second call replaces all three
// fields, leaving nothing of the auth failure.
TEST(CommonResponse, ReusedResponseIsOverwritten) {
  CommonResponse resp = NewCommonResponse();
  resp.ParseError(AsError(ErrAuthFailed)).ParseError(errors::Error());
  EXPECT_EQ(resp.ToJson(), R"({"code":0,"message":"Success","describe":"成功"})");
}

// A new response has code 0 but empty texts; "Success" appears only after ParseError has run with
// an absent error.
TEST(CommonResponse, ToJson) {
  CommonResponse resp = NewCommonResponse();
  EXPECT_EQ(resp.ToJson(), R"({"code":0,"message":"","describe":""})");
  resp.ParseError(errors::Error::New("x"));
  EXPECT_EQ(resp.ToJson(), R"({"code":300001,"message":"server internal error","describe":"服务内部错误"})");

  CommonResponse odd{-5, "say \"hi\"\\ <b>&\n\x01", "\xff\xe2\x80\xa8ok"};
  EXPECT_EQ(
      odd.ToJson(),
      R"({"code":-5,"message":"say \"hi\"\\ \u003cb\u003e\u0026\n\u0001","describe":"\ufffd\u2028ok"})");
}

}  // namespace
}  // namespace tav::entity
