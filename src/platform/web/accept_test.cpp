/*
 * Checks the three parts of accept failure handling on plain values, without opening a socket: the
 * errno table, the pause sequence and the report line.
 */
#include "platform/web/accept.hpp"

#include <gtest/gtest.h>

#include <cerrno>
#include <vector>

namespace web::detail {
namespace {

// The rows cover each group of the switch. EBADF, EINVAL, ENOTSOCK, EFAULT and 0 have no case
// label, so they show that an unlisted value stops serving.
TEST(AcceptErrorActionTest, ConnectionErrorsRetryResourceErrorsPauseOthersFail) {
  struct Case {
    int err;
    AcceptAction action;
  } cases[] = {
      {ENETDOWN, AcceptAction::kRetry},
      {EPROTO, AcceptAction::kRetry},
      {ENOPROTOOPT, AcceptAction::kRetry},
      {EHOSTDOWN, AcceptAction::kRetry},
      {ENONET, AcceptAction::kRetry},
      {EHOSTUNREACH, AcceptAction::kRetry},
      {EOPNOTSUPP, AcceptAction::kRetry},
      {ENETUNREACH, AcceptAction::kRetry},
      {EPERM, AcceptAction::kRetry},
      {ECONNABORTED, AcceptAction::kRetry},
      {EINTR, AcceptAction::kRetry},
      {EAGAIN, AcceptAction::kRetry},
      {EMFILE, AcceptAction::kPause},
      {ENFILE, AcceptAction::kPause},
      {ENOBUFS, AcceptAction::kPause},
      {ENOMEM, AcceptAction::kPause},
      {EBADF, AcceptAction::kFail},
      {EINVAL, AcceptAction::kFail},
      {ENOTSOCK, AcceptAction::kFail},
      {EFAULT, AcceptAction::kFail},
      {0, AcceptAction::kFail},
  };
  for (const auto& c : cases) {
    // The errno is printed because the loop shares one source line among all rows.
    EXPECT_EQ(AcceptErrorAction(c.err), c.action) << "errno " << c.err;
  }
}

TEST(AcceptBackoffTest, DoublesWithinABurstAndStartsOverAfterAnAccept) {
  AcceptBackoff backoff;
  std::vector<long> pauses;
  std::vector<bool> starts;
  // Ten calls are enough to reach the cap and to show that it holds: eight pauses run from 5 to
  // 640 ms, then 1000 comes twice.
  for (int i = 0; i < 10; ++i) {
    bool start = false;
    pauses.push_back(backoff.Next(start).count());
    starts.push_back(start);
  }
  EXPECT_EQ(pauses, (std::vector<long>{5, 10, 20, 40, 80, 160, 320, 640, 1000, 1000}));
  // Only the first call reports a new burst, so a caller that logs on this flag writes one line
  // per burst.
  EXPECT_EQ(starts, (std::vector<bool>{true, false, false, false, false, false, false, false, false,
                                       false}));
  // Reset puts the stored pause back to zero, so the next call starts at 5 ms again.
  backoff.Reset();
  bool start = false;
  EXPECT_EQ(backoff.Next(start).count(), 5);
  EXPECT_TRUE(start);
}

TEST(AcceptRetryTextTest, NamesTheAddressAndTheCause) {
  EXPECT_EQ(AcceptRetryText(":6364", EMFILE),
            "web: accept tcp :6364: too many open files; retrying\n");
  EXPECT_EQ(AcceptRetryText("127.0.0.1:0", ENFILE),
            "web: accept tcp 127.0.0.1:0: too many open files in system; retrying\n");
}

}  // namespace
}  // namespace web::detail
