/*
 * Checks listen address parsing and the handling of failed accepts. The parser runs over a table
 * of good and bad addresses, whose socket addresses are turned back into text for comparison. The
 * remaining tests work on plain errno values and on a local backoff object. No socket is opened,
 * but the host name rows do call the system resolver.
 */
#include "platform/web/detail/accept.hpp"

#include <arpa/inet.h>
#include <gtest/gtest.h>
#include <netinet/in.h>

#include <cerrno>
#include <string>
#include <vector>

namespace web::detail {
namespace {

// The host part of an endpoint as text, as inet_ntop writes it.
std::string HostOf(const ListenEndpoint& ep) {
  // The IPv6 text size is the larger one, so the buffer fits both families.
  char text[INET6_ADDRSTRLEN] = {};
  // The cast gives both branches of the conditional the common type const void*, as pointers to
  // the two address structs do not convert to each other.
  const void* where =
      ep.Family() == AF_INET
          ? static_cast<const void*>(&reinterpret_cast<const sockaddr_in*>(&ep.address)->sin_addr)
          : &reinterpret_cast<const sockaddr_in6*>(&ep.address)->sin6_addr;
  return inet_ntop(ep.Family(), where, text, sizeof text) ? text : "?";
}

TEST(ParseListenAddressTest, GivesTheSocketAddressOrNamesTheFault) {
  // A row with family 0 uses only the address and the error text. Only an empty host sets
  // dual_stack: ":6364" and "[::]:80" both give the host "::", but the second leaves the flag
  // false.
  struct Case {
    const char* address;
    int family;  // 0: the parse fails
    const char* host;
    int port;
    bool dual_stack;
    const char* error;
  } cases[] = {
      {":6364", AF_INET6, "::", 6364, true, ""},
      {":0", AF_INET6, "::", 0, true, ""},
      {"127.0.0.1:0", AF_INET, "127.0.0.1", 0, false, ""},
      {"0.0.0.0:65535", AF_INET, "0.0.0.0", 65535, false, ""},
      {"[::1]:8080", AF_INET6, "::1", 8080, false, ""},
      {"[::]:80", AF_INET6, "::", 80, false, ""},
      {"::1:80", AF_INET6, "::1", 80, false, ""},  // the last colon ends the host
      {"6364", 0, "", 0, false, "address 6364: missing port in address"},
      {"", 0, "", 0, false, "address : missing port in address"},
      {":", 0, "", 0, false, "address :: invalid port"},
      {":65536", 0, "", 0, false, "address :65536: invalid port"},
      {":-1", 0, "", 0, false, "address :-1: invalid port"},
      {":+80", 0, "", 0, false, "address :+80: invalid port"},
      {":80x", 0, "", 0, false, "address :80x: invalid port"},
      {"[::1]", 0, "", 0, false, "address [::1]: invalid port"},
      {"no-such-host.invalid:80", 0, "", 0, false, "lookup no-such-host.invalid: "},
  };
  for (const auto& c : cases) {
    // Adds the address to each failure message inside this pass of the loop.
    SCOPED_TRACE(c.address);
    auto ep = ParseListenAddress(c.address);
    if (c.family == 0) {
      // An ASSERT ends the whole test at once, so error() is not read from a result that
      // succeeded.
      ASSERT_FALSE(ep);
      // A failed lookup's cause is the resolver's text; only its start is fixed.
      EXPECT_EQ(ep.error().Text().substr(0, std::string(c.error).size()), c.error);
      continue;
    }
    ASSERT_TRUE(ep) << ep.error().Text();
    EXPECT_EQ(ep->Family(), c.family);
    // The length must match the family's own struct, not the larger sockaddr_storage that holds
    // it.
    EXPECT_EQ(ep->length, c.family == AF_INET ? sizeof(sockaddr_in) : sizeof(sockaddr_in6));
    EXPECT_EQ(HostOf(*ep), c.host);
    EXPECT_EQ(ep->Port(), c.port);
    EXPECT_EQ(ep->dual_stack, c.dual_stack);
  }
}

TEST(ParseListenAddressTest, LooksUpAHostNameAndFallsBackToIPv4Any) {
  auto ep = ParseListenAddress("localhost:7");
  ASSERT_TRUE(ep) << ep.error().Text();
  // The resolver's setup decides which family comes first for this name, so both are accepted.
  EXPECT_TRUE(ep->Family() == AF_INET || ep->Family() == AF_INET6);
  EXPECT_EQ(ep->Port(), 7);
  // A looked-up host names a particular address, so the flag keeps its default.
  EXPECT_FALSE(ep->dual_stack);

  // The fallback carries the port over but is plain IPv4, with the shorter length and no
  // dual-stack flag.
  const ListenEndpoint any = AnyIPv4(6364);
  EXPECT_EQ(any.Family(), AF_INET);
  EXPECT_EQ(any.length, sizeof(sockaddr_in));
  EXPECT_EQ(HostOf(any), "0.0.0.0");
  EXPECT_EQ(any.Port(), 6364);
  EXPECT_FALSE(any.dual_stack);
}

// Each listed errno is checked against its group. The last five rows, 0 among them, reach the
// default branch, which stops serving instead of looping on an unknown error.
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
    EXPECT_EQ(AcceptErrorAction(c.err), c.action) << "errno " << c.err;
  }
}

TEST(AcceptBackoffTest, DoublesWithinABurstAndStartsOverAfterAnAccept) {
  AcceptBackoff backoff;
  std::vector<long> pauses;
  std::vector<bool> starts;
  for (int i = 0; i < 10; ++i) {
    // A fresh flag in each pass shows that the value comes from this call and not from the one
    // before.
    bool start = false;
    pauses.push_back(backoff.Next(start).count());
    starts.push_back(start);
  }
  // The eighth pause is 640 ms; doubling would give 1280, so the ninth is cut to 1000 and the
  // tenth stays there.
  EXPECT_EQ(pauses, (std::vector<long>{5, 10, 20, 40, 80, 160, 320, 640, 1000, 1000}));
  EXPECT_EQ(starts, (std::vector<bool>{true, false, false, false, false, false, false, false, false,
                                       false}));
  // Stands for a successful accept: the next pause is the first of a new burst and is flagged as
  // such.
  backoff.Reset();
  bool start = false;
  EXPECT_EQ(backoff.Next(start).count(), 5);
  EXPECT_TRUE(start);
}

TEST(AcceptRetryTextTest, NamesTheAddressAndTheCause) {
  // The address appears exactly as given, including a bare ":6364". The two errno values differ in
  // their text, telling the process's descriptor limit from the system's.
  EXPECT_EQ(AcceptRetryText(":6364", EMFILE),
            "web: accept tcp :6364: too many open files; retrying\n");
  EXPECT_EQ(AcceptRetryText("127.0.0.1:0", ENFILE),
            "web: accept tcp 127.0.0.1:0: too many open files in system; retrying\n");
}

}  // namespace
}  // namespace web::detail
