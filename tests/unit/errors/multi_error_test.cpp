/*
 * Checks that a MultiError prints its errors as one line and can be found again inside a wrapped
 * error.
 */
#include "constants/multi_error.h"

#include <gtest/gtest.h>

#include "core/errors/error.h"

namespace tav::constants {
namespace {

struct Tag {
  int value;
};

// Absent errors leave no gap between commas, so {a, absent, b} prints "a,b"; with nothing present
// the prefix still appears.
TEST(MultiError, TextJoinsPresentErrors) {
  const errors::Error a = errors::Error::New("a");
  const errors::Error b = errors::Error::New("b");
  EXPECT_EQ(MultiError({a, errors::Error(), b}).Error(), "multi errors: a,b");
  EXPECT_EQ(MultiError({errors::Error::New("save x: disk full")}).Error(), "multi errors: save x: disk full");
  EXPECT_EQ(MultiError().Error(), "multi errors: ");
  EXPECT_EQ(MultiError({errors::Error()}).Error(), "multi errors: ");
}

// Errors keep the order of the Add calls, so "second" is at index 1.
TEST(MultiError, AsErrorKeepsTheListRecoverable) {
  MultiError multi;
  multi.Add(errors::Error::Of(Tag{1}, "first"));
  multi.Add(errors::Error::New("second"));
  errors::Error err = errors::Wrap(multi.AsError(), "upload");

  EXPECT_EQ(err.Text(), "upload: multi errors: first,second");
  auto back = errors::Find<MultiError>(err);
  ASSERT_TRUE(back);
  ASSERT_EQ(back->Size(), 2u);
  EXPECT_EQ(back->Errors()[1].Text(), "second");
  // The listed errors are not wrapped: their values do not speak for the whole.
  EXPECT_FALSE(errors::Find<Tag>(err));
}

}  // namespace
}  // namespace tav::constants
