// Hostile clients that try to make the service hold memory for them: framing lines that never end
// and range lists that ask for a huge multipart answer. Each connection may cost a few MiB at most.
#include "tests/reliability/memory_fixture.hpp"

namespace reliability {
namespace {

TEST_F(MemoryTest, FramingLinesThatNeverEnd) {
  constexpr int kConnections = 4;
  constexpr int kMiBEach = 48;
  struct Case {
    std::string name;
    std::string head;  // the request up to the endless line
  } cases[] = {
      {"chunk-size line",
       "POST /nowhere HTTP/1.1\r\nHost: x\r\nTransfer-Encoding: chunked\r\n\r\n1;"},
      {"trailer",
       "POST /nowhere HTTP/1.1\r\nHost: x\r\nTransfer-Encoding: chunked\r\n\r\n0\r\nX-T: "},
  };
  const std::string filler(1 << 20, 'a');
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const std::int64_t before = SteadyRss();
    std::int64_t peak = 0;
    int refused = 0;  // connections the service closed before all was sent
    {
      std::vector<std::unique_ptr<RawConn>> conns;
      PeakSampler sampler(service_->Pid());
      for (int i = 0; i < kConnections; ++i) {
        conns.push_back(std::make_unique<RawConn>(kServicePort));
        bool open = conns.back()->Send(c.head);
        for (int m = 0; open && m < kMiBEach; ++m) open = conns.back()->Send(filler);
        refused += open ? 0 : 1;
      }
      SteadyRss();
      peak = sampler.PeakKib();
    }
    ExpectBounded(peak - before, kConnections,
                  c.name + ", " + std::to_string(kMiBEach) + " MiB sent on each, " +
                      std::to_string(refused) + " ended by the service");
    support::Client after(kServicePort);
    auto r = after.Get("/");
    ASSERT_TRUE(r) << r.error().Text();
    EXPECT_EQ(r->body, "hello World!");
  }
}

TEST_F(MemoryTest, ThousandsOfRangesWithSlowReaders) {
  constexpr int kReaders = 8;
  constexpr int kRanges = 200000;
  std::string ranges = "bytes=0-0";
  for (int i = 1; i < kRanges; ++i) ranges += ",0-0";
  const std::string request = "GET " + std::string(kLargeAsset) +
                              " HTTP/1.1\r\nHost: x\r\nRange: " + ranges +
                              "\r\nConnection: close\r\n\r\n";
  const std::int64_t before = SteadyRss();
  std::int64_t peak = 0;
  std::vector<std::unique_ptr<RawConn>> readers;
  {
    PeakSampler sampler(service_->Pid());
    for (int i = 0; i < kReaders; ++i) {
      readers.push_back(std::make_unique<RawConn>(kServicePort, 4096));
      ASSERT_TRUE(readers.back()->Send(request));
    }
    SteadyRss();
    peak = sampler.PeakKib();
  }
  ExpectBounded(peak - before, kReaders, std::to_string(kRanges) + " ranges");
  // Whatever the service makes of such a request, it is a whole answer: the asset (200) or its
  // parts (206).
  const std::string got = readers[0]->ReceiveAll();
  EXPECT_TRUE(got.rfind("HTTP/1.1 200 OK\r\n", 0) == 0 || got.rfind("HTTP/1.1 206 ", 0) == 0)
      << got.substr(0, 200);
}

}  // namespace
}  // namespace reliability
