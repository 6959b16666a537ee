/*
 * Checks that a failure's kind stays with its text through Join and Result.
 */
#include "platform/core/result.hpp"

#include <gtest/gtest.h>

namespace {

TEST(Error, KindTravelsWithTheTextAndAJoinKeepsTheFirst) {
  const core::Error none;
  EXPECT_FALSE(none);
  EXPECT_EQ(none.Kind(), core::ErrorKind::kOther);

  const auto gone = core::Error::Of("write: broken pipe", core::ErrorKind::kClientGone);
  ASSERT_TRUE(gone);
  EXPECT_EQ(gone.Kind(), core::ErrorKind::kClientGone);
  // Join builds a new Error from both texts but takes the left one's kind, so the kOther of the
  // close failure is dropped.
  const auto joined = gone.Join(core::Error::Of("close: bad file descriptor"));
  EXPECT_EQ(joined.Text(), "write: broken pipe; close: bad file descriptor");
  EXPECT_EQ(joined.Kind(), core::ErrorKind::kClientGone);
  // With no failure on the left, Join returns the right one, kind included.
  EXPECT_EQ(none.Join(gone).Kind(), core::ErrorKind::kClientGone);

  auto failed = core::Result<int>::Fail("short", core::ErrorKind::kUnexpectedEof);
  ASSERT_FALSE(failed);
  EXPECT_EQ(failed.error().Kind(), core::ErrorKind::kUnexpectedEof);
  EXPECT_EQ(failed.error().Text(), "short");
}

}  // namespace
