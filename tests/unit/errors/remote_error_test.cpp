/*
 * Checks how a remote error, a code with a message, is written as text and recovered from an
 * error. AsRemoteErr prefers a RemoteError value found in the chain and otherwise parses the text,
 * giving nothing when neither works.
 */
#include "pkg/qerror/remote_error.h"

#include <gtest/gtest.h>

#include "core/errors/error.h"

namespace tav::qerror {
namespace {

TEST(RemoteError, TextAndValue) {
  errors::Error err = NewRemoteError("10400", "bad input");
  EXPECT_EQ(err.Text(), "remote error: 10400 - bad input");
  ASSERT_TRUE(errors::Find<RemoteError>(err));
  EXPECT_EQ(errors::Find<RemoteError>(err)->Code(), "10400");
  EXPECT_EQ(errors::Find<RemoteError>(err)->Message(), "bad input");
}

struct AsRow {
  const char* name;
  errors::Error err;
  std::optional<RemoteError> want;
};

// Parsed text is split at the first " - " only, so "10400 - bad - input" gives code 10400 and
// message "bad - input". The separator is required, but the message after it may be empty.
TEST(RemoteError, AsRemoteErr) {
  const AsRow rows[] = {
      {"the value itself", NewRemoteError("10400", "bad input"), RemoteError("10400", "bad input")},
      // The chain wins over the text, which here does not even start with the prefix.
      {"wrapped value", errors::Errorf("report software: {}", NewRemoteError("500", "a - b")),
       RemoteError("500", "a - b")},
      {"text with the separator in the message", errors::Error::New("remote error: 10400 - bad - input"),
       RemoteError("10400", "bad - input")},
      {"text with an empty message", errors::Error::New("remote error: 42 - "), RemoteError("42", "")},
      {"prefix without separator", errors::Error::New("remote error: 10400 bad input"), std::nullopt},
      {"prefix only", errors::Error::New("remote error: "), std::nullopt},
      {"prefix not at the start", errors::Error::New("call: remote error: 1 - x"), std::nullopt},
      {"plain error", errors::Error::New("connection refused"), std::nullopt},
      {"absent", errors::Error(), std::nullopt},
  };
  for (const auto& row : rows) {
    SCOPED_TRACE(row.name);
    auto got = AsRemoteErr(row.err);
    // Matching presence must be settled first, as the checks below dereference both optionals.
    ASSERT_EQ(got.has_value(), row.want.has_value());
    if (got) {
      EXPECT_EQ(got->Code(), row.want->Code());
      EXPECT_EQ(got->Message(), row.want->Message());
    }
  }
}

}  // namespace
}  // namespace tav::qerror
