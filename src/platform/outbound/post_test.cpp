#include "platform/outbound/post.hpp"

#include <gtest/gtest.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

namespace outbound {
namespace {

TEST(ParseUrl, SplitsHostPortAndTarget) {
  struct Case {
    std::string_view text;
    bool tls;
    std::string host;
    int port;
    std::string target;
  };
  const Case cases[] = {
      {"http://example.com", false, "example.com", 80, "/"},
      {"https://example.com", true, "example.com", 443, "/"},
      {"https://example.com:8443/a/b?c=d", true, "example.com", 8443, "/a/b?c=d"},
      {"http://10.0.0.1:81?q", false, "10.0.0.1", 81, "/?q"},
      {"http://[fe80::1]:9000/x", false, "fe80::1", 9000, "/x"},
  };
  for (const Case& c : cases) {
    const auto url = ParseUrl(c.text);
    ASSERT_TRUE(url) << c.text << ": " << url.error().Text();
    EXPECT_EQ(url->tls, c.tls) << c.text;
    EXPECT_EQ(url->host, c.host) << c.text;
    EXPECT_EQ(url->port, c.port) << c.text;
    EXPECT_EQ(url->target, c.target) << c.text;
  }
  for (std::string_view bad : {"example.com", "HTTP://x", "http://", "http://a b/", "http://x:/",
                               "http://[::1/", "http://x/\r\nHost: y", "http://x:99999"}) {
    EXPECT_FALSE(ParseUrl(bad)) << bad;
  }
}

TEST(NamesThisService, OnlyALocalAddressWithTheOwnPort) {
  struct Case {
    std::string_view url;
    bool self;
  };
  const Case cases[] = {
      {"http://127.0.0.1:6364/", true},   {"http://localhost:6364/", true},
      {"http://[::1]:6364/", true},       {"http://0.0.0.0:6364/", true},
      {"http://127.0.0.1:6365/", false},  {"http://192.0.2.1:6364/", false},
  };
  for (const Case& c : cases) {
    const auto self = NamesThisService(*ParseUrl(c.url), 6364);
    ASSERT_TRUE(self) << c.url << ": " << self.error().Text();
    EXPECT_EQ(*self, c.self) << c.url;
  }
}

TEST(PostAll, ARefusedAndASilentPeerFailWithinTheTimeout) {
  // A listener that never accepts: the connection completes in the backlog, no answer comes.
  const int silent = ::socket(AF_INET, SOCK_STREAM, 0);
  sockaddr_in at{};
  at.sin_family = AF_INET;
  at.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  ASSERT_EQ(::bind(silent, reinterpret_cast<sockaddr*>(&at), sizeof at), 0);
  ASSERT_EQ(::listen(silent, 8), 0);
  socklen_t len = sizeof at;
  ::getsockname(silent, reinterpret_cast<sockaddr*>(&at), &len);
  const int port = ntohs(at.sin_port);
  // A port just closed refuses.
  const int closed = ::socket(AF_INET, SOCK_STREAM, 0);
  sockaddr_in gone{};
  gone.sin_family = AF_INET;
  gone.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  ::bind(closed, reinterpret_cast<sockaddr*>(&gone), sizeof gone);
  len = sizeof gone;
  ::getsockname(closed, reinterpret_cast<sockaddr*>(&gone), &len);
  ::close(closed);

  std::vector<Request> requests(2);
  requests[0].url = *ParseUrl("http://127.0.0.1:" + std::to_string(port) + "/hook");
  requests[1].url = *ParseUrl("http://127.0.0.1:" + std::to_string(ntohs(gone.sin_port)) + "/");
  const auto t0 = std::chrono::steady_clock::now();
  const auto outcomes = PostAll(requests, std::chrono::milliseconds(300));
  const auto took = std::chrono::steady_clock::now() - t0;
  ::close(silent);
  ASSERT_EQ(outcomes.size(), 2u);
  EXPECT_EQ(outcomes[0].status, 0);
  EXPECT_NE(outcomes[0].error.find("no answer in time"), std::string::npos) << outcomes[0].error;
  EXPECT_EQ(outcomes[1].status, 0);
  EXPECT_EQ(outcomes[1].error.rfind("connect: ", 0), 0u) << outcomes[1].error;
  EXPECT_LT(took, std::chrono::seconds(2));
}

}  // namespace
}  // namespace outbound
