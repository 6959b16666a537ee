// Slow readers of large answers cost the service little memory per connection, and real range
// requests stay honoured.
#include "tests/reliability/memory_fixture.hpp"

namespace reliability {
namespace {

// The body of a whole answer read to the close, chunked framing removed.
std::string BodyOf(const std::string& answer) {
  const std::size_t head_end = answer.find("\r\n\r\n");
  if (head_end == std::string::npos) return {};
  if (answer.substr(0, head_end).find("Transfer-Encoding: chunked") == std::string::npos) {
    return answer.substr(head_end + 4);
  }
  std::string body;
  std::size_t at = head_end + 4;
  for (;;) {
    const std::size_t eol = answer.find("\r\n", at);
    if (eol == std::string::npos) return body;
    const std::size_t size = std::stoul(answer.substr(at, eol - at), nullptr, 16);
    if (size == 0) return body;
    body += answer.substr(eol + 2, size);
    at = eol + 2 + size + 2;
  }
}

TEST_F(MemoryTest, SlowReadersOfLargeAnswers) {
  constexpr int kReaders = 24;
  const std::int64_t before = SteadyRss();
  std::int64_t peak = 0;
  std::vector<std::unique_ptr<RawConn>> readers;
  {
    PeakSampler sampler(service_->Pid());
    for (int i = 0; i < kReaders; ++i) {
      // A tiny receive window: the answer stays in the service until the reader reads.
      readers.push_back(std::make_unique<RawConn>(kServicePort, 4096));
      const std::string target = i % 3 == 2 ? "/swagger/doc.json" : std::string(kLargeAsset);
      ASSERT_TRUE(readers.back()->Send("GET " + target +
                                       " HTTP/1.1\r\nHost: x\r\nConnection: close\r\n\r\n"));
    }
    SteadyRss();
    peak = sampler.PeakKib();
  }
  ExpectBounded(peak - before, kReaders, "slow readers");

  // Every reader still gets its whole answer.
  for (int i = 0; i < kReaders; ++i) {
    const std::string got = readers[static_cast<std::size_t>(i)]->ReceiveAll();
    EXPECT_EQ(got.substr(0, 15), "HTTP/1.1 200 OK") << i;
    if (i % 3 != 2) {
      EXPECT_TRUE(BodyOf(got) == asset_) << "reader " << i << " got " << got.size() << " bytes";
    }
  }
}

TEST_F(MemoryTest, RealRangeRequestsStayHonoured) {
  support::Client c(kServicePort);
  auto one = c.Get(std::string(kLargeAsset), {{"Range", "bytes=0-9"}});
  ASSERT_TRUE(one) << one.error().Text();
  EXPECT_EQ(one->status, 206);
  EXPECT_EQ(one->body, asset_.substr(0, 10));

  auto two = c.Get(std::string(kLargeAsset), {{"Range", "bytes=0-9,100-109"}});
  ASSERT_TRUE(two) << two.error().Text();
  EXPECT_EQ(two->status, 206);
  EXPECT_EQ(two->Header("Content-Type").value_or("").rfind("multipart/byteranges; boundary=", 0),
            0u)
      << two->Header("Content-Type").value_or("<none>");
  EXPECT_NE(two->body.find(asset_.substr(0, 10)), std::string::npos);
  EXPECT_NE(two->body.find(asset_.substr(100, 10)), std::string::npos);
  EXPECT_NE(two->body.find("Content-Range: bytes 100-109/" + std::to_string(asset_.size())),
            std::string::npos);
}

}  // namespace
}  // namespace reliability
