// The engine's threading: requests served on I/O threads or on the pool, pipelining, clients that
// vanish mid-answer, many connections, and a graceful stop.

#include <gtest/gtest.h>

#include <dirent.h>
#include <sys/resource.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <future>
#include <memory>
#include <mutex>
#include <stdexcept>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

#include "platform/web/web.hpp"
#include "tests/support/http_client.hpp"

namespace {

using namespace std::chrono_literals;
using support::Client;

// A latch that the test opens; handlers wait on it.
struct Latch {
  std::mutex mu;
  std::condition_variable cv;
  bool open = false;
  int waiting = 0;
  void Wait() {
    std::unique_lock lock(mu);
    ++waiting;
    cv.notify_all();
    cv.wait_for(lock, 30s, [this] { return open; });
  }
  bool WaitForWaiters(int n) {
    std::unique_lock lock(mu);
    return cv.wait_for(lock, 20s, [&] { return waiting >= n; });
  }
  void Open() {
    std::lock_guard lock(mu);
    open = true;
    cv.notify_all();
  }
};

struct Fixture {
  Latch latch;
  std::atomic<int> write_errors{0};
  std::atomic<bool> write_error_in_handler{false};
  std::unique_ptr<web::Engine> engine = web::Engine::New();
  web::Engine* raw = nullptr;
  int port = 0;
  std::future<core::Error> served;

  Fixture() {
    web::SetMode(web::Mode::kRelease);
    engine->GET(
        "/hello", [](web::Context& c) { c.String(200, "hello"); }, "hello");
    engine->GET(
        "/wait",
        [this](web::Context& c) {
          latch.Wait();
          c.String(200, "waited");
        },
        "wait", web::kMayBlock);
    engine->GET(
        "/big",
        [this](web::Context& c) {
          // Far more than any socket buffer: the writes must wait for the client.
          const std::string block(64 * 1024, 'x');
          const int blocks = std::stoi(c.Query("blocks").value_or("256"));
          c.SetHeader("Content-Length", std::to_string(block.size() * blocks));
          try {
            for (int i = 0; i < blocks; ++i) c.Write(block);
          } catch (const web::WriteError&) {
            write_error_in_handler = true;
            ++write_errors;
            throw;
          }
        },
        "big");
    engine->POST(
        "/form", [](web::Context& c) { c.String(200, c.PostForm("a").value_or("-")); }, "form");
    Start();
  }
  // Apart from the constructor, where a fatal assertion cannot stand.
  void Start() {
    auto listening = engine->Listen("127.0.0.1:0");
    ASSERT_TRUE(listening) << listening.error().Text();
    port = *listening;
    raw = engine.get();
    served = std::async(std::launch::async, [this] { return raw->Serve(); });
  }
  ~Fixture() {
    latch.Open();
    if (raw == nullptr) return;  // it never served
    raw->Stop(5s);
    if (served.valid()) {
      EXPECT_EQ(served.wait_for(20s), std::future_status::ready);
    }
  }
};

// Sockets open in this process (the engine's loops keep other descriptors of their own).
std::size_t OpenSockets() {
  std::size_t n = 0;
  if (DIR* d = opendir("/proc/self/fd")) {
    while (dirent* e = readdir(d)) {
      char target[256];
      const std::string link = std::string("/proc/self/fd/") + e->d_name;
      const ssize_t len = readlink(link.c_str(), target, sizeof target - 1);
      if (len > 0 && std::string_view(target, static_cast<std::size_t>(len)).starts_with("socket:"))
        ++n;
    }
    closedir(d);
  }
  return n;
}

TEST(Engine, PipelinedRequestsAreAnsweredInOrder) {
  Fixture f;
  f.latch.Open();
  Client client(f.port);
  // Served on the I/O thread, on the pool, not found, and a form body: one write for all.
  ASSERT_FALSE(client.SendRaw(
      "GET /hello HTTP/1.1\r\nHost: x\r\n\r\n"
      "GET /wait HTTP/1.1\r\nHost: x\r\n\r\n"
      "GET /nowhere HTTP/1.1\r\nHost: x\r\n\r\n"
      "POST /form HTTP/1.1\r\nHost: x\r\nContent-Type: application/x-www-form-urlencoded\r\n"
      "Content-Length: 3\r\n\r\na=1"
      "GET /hello HTTP/1.1\r\nHost: x\r\n\r\n"));
  const std::pair<int, std::string> want[] = {
      {200, "hello"}, {200, "waited"}, {404, "404 page not found"}, {200, "1"}, {200, "hello"}};
  for (const auto& [status, body] : want) {
    auto r = client.ReadResponse();
    ASSERT_TRUE(r) << r.error().Text();
    EXPECT_EQ(r->status, status);
    EXPECT_EQ(r->body, body);
  }
}

// The requests that follow an answer given on the pool arrive while the pool thread still
// watches the connection: each kind must be answered as if the I/O thread had read it.
TEST(Engine, RequestsRightAfterAPoolAnswerAreServedWhateverTheyAre) {
  Fixture f;
  f.latch.Open();
  Client client(f.port);
  struct Step {
    std::vector<std::string> parts;  // sent one after the other, with a pause between
    int status;
    std::string body;
  } steps[] = {
      {{"GET /wait HTTP/1.1\r\nHost: x\r\n\r\n"}, 200, "waited"},
      {{"GET /wait HTTP/1.1\r\nHost: x\r\n\r\n"}, 200, "waited"},
      {{"GET /hello HTTP/1.1\r\nHost: x\r\n\r\n"}, 200, "hello"},
      {{"GET /wait HTTP/1.1\r\nHost: x\r\n\r\n"}, 200, "waited"},
      {{"GET /nowhere HTTP/1.1\r\nHost: x\r\n\r\n"}, 404, "404 page not found"},
      {{"GET /wait HTTP/1.1\r\nHost: x\r\n\r\n"}, 200, "waited"},
      {{"GET /wait HTTP/1.1\r\nHo", "st: x\r\n\r\n"}, 200, "waited"},  // a head in two parts
      {{"GET /wait HTTP/1.1\r\nHost: x\r\n\r\nGET /hello HTTP/1.1\r\nHost: x\r\n\r\n"},
       200,
       "waited"},
      {{}, 200, "hello"},  // the pipelined second request of the step before
      {{"POST /form HTTP/1.1\r\nHost: x\r\nContent-Type: application/x-www-form-urlencoded\r\n"
        "Content-Length: 3\r\n\r\na=2"},
       200,
       "2"},
      {{"GET /wait HTTP/1.1\r\nHost: x\r\n\r\n"}, 200, "waited"},
      {{"GET /wait HTTP/2.0\r\nHost: x\r\n\r\n"}, 400, "400 Bad Request"},  // the parser refuses it
  };
  int n = 0;
  for (const Step& step : steps) {
    SCOPED_TRACE("step " + std::to_string(++n));
    for (std::size_t i = 0; i < step.parts.size(); ++i) {
      if (i > 0) std::this_thread::sleep_for(20ms);
      ASSERT_FALSE(client.SendRaw(step.parts[i]));
    }
    auto r = client.ReadResponse();
    ASSERT_TRUE(r) << r.error().Text();
    EXPECT_EQ(r->status, step.status);
    EXPECT_EQ(r->body, step.body);
  }
  EXPECT_TRUE(client.ServerClosed());

  // Bad bytes right after a pool answer, and a client that leaves right after one.
  Client bad(f.port);
  ASSERT_TRUE(bad.Get("/wait"));
  ASSERT_FALSE(bad.SendRaw("NOT HTTP\r\n\r\n"));
  auto refused = bad.ReadResponse();
  ASSERT_TRUE(refused) << refused.error().Text();
  EXPECT_EQ(refused->status, 400);
  EXPECT_TRUE(bad.ServerClosed());
  {
    Client gone(f.port);
    ASSERT_TRUE(gone.Get("/wait"));
  }
  Client after(f.port);
  auto r = after.Get("/wait");
  ASSERT_TRUE(r) << r.error().Text();
  EXPECT_EQ(r->body, "waited");
}

TEST(Engine, BlockedRoutesNeverHoldUpOtherConnections) {
  Fixture f;
  constexpr int kBlocked = 40;  // more than there are I/O threads
  std::vector<std::unique_ptr<Client>> waiting;
  for (int i = 0; i < kBlocked; ++i) {
    waiting.push_back(std::make_unique<Client>(f.port));
    ASSERT_FALSE(waiting.back()->SendRaw("GET /wait HTTP/1.1\r\nHost: x\r\n\r\n"));
  }
  ASSERT_TRUE(f.latch.WaitForWaiters(kBlocked));
  // Every blocked request holds a thread of its own, and the rest are served meanwhile.
  for (int i = 0; i < 20; ++i) {
    Client other(f.port);
    auto r = other.Get("/hello");
    ASSERT_TRUE(r) << r.error().Text();
    EXPECT_EQ(r->body, "hello");
  }
  f.latch.Open();
  for (auto& c : waiting) {
    auto r = c->ReadResponse();
    ASSERT_TRUE(r) << r.error().Text();
    EXPECT_EQ(r->body, "waited");
  }
}

TEST(Engine, SlowReaderWaitsWithoutHoldingUpItsThread) {
  Fixture f;
  f.latch.Open();
  std::vector<std::unique_ptr<Client>> slow;
  // Enough slow readers that every I/O thread has some with an answer stuck in mid-write.
  for (int i = 0; i < 32; ++i) {
    slow.push_back(std::make_unique<Client>(f.port));
    ASSERT_FALSE(slow.back()->SendRaw("GET /big?blocks=128 HTTP/1.1\r\nHost: x\r\n\r\n"));
  }
  for (int i = 0; i < 20; ++i) {
    Client other(f.port);
    auto r = other.Get("/hello");
    ASSERT_TRUE(r) << r.error().Text();
  }
  // The slow readers get their whole answers in the end.
  for (auto& c : slow) {
    auto r = c->ReadResponse();
    ASSERT_TRUE(r) << r.error().Text();
    EXPECT_EQ(r->body.size(), 64u * 1024 * 128);
  }
  EXPECT_EQ(f.write_errors.load(), 0);
}

TEST(Engine, ClientGoneInMidAnswerFailsTheHandlersWrite) {
  Fixture f;
  {
    Client client(f.port);
    ASSERT_FALSE(client.SendRaw("GET /big HTTP/1.1\r\nHost: x\r\n\r\n"));
    std::this_thread::sleep_for(100ms);  // the answer is in mid-write, waiting for the reader
    client.Reset();
  }
  for (int i = 0; i < 200 && !f.write_error_in_handler; ++i) std::this_thread::sleep_for(50ms);
  // The handler itself saw the failure, as a blocking write would have shown it.
  EXPECT_TRUE(f.write_error_in_handler.load());
  Client next(f.port);
  auto r = next.Get("/hello");
  ASSERT_TRUE(r) << r.error().Text();
}

TEST(Engine, TenThousandConnectionsComeAndGo) {
  rlimit lim{};
  getrlimit(RLIMIT_NOFILE, &lim);
  constexpr rlim_t kNeed = 2 * 1000 + 256;
  if (lim.rlim_cur < kNeed) {
    lim.rlim_cur = std::min<rlim_t>(lim.rlim_max, kNeed);
    setrlimit(RLIMIT_NOFILE, &lim);
  }
  Fixture f;
  f.latch.Open();
  ASSERT_TRUE(Client(f.port).Get("/hello"));  // serving: the acceptor is open
  std::this_thread::sleep_for(100ms);
  const std::size_t before = OpenSockets();
  // Ten rounds of a thousand connections open at once, each answered, then all closed.
  for (int round = 0; round < 10; ++round) {
    std::vector<std::unique_ptr<Client>> clients;
    for (int i = 0; i < 1000; ++i) clients.push_back(std::make_unique<Client>(f.port));
    for (int i = 0; i < 1000; i += 97) {
      auto r = clients[i]->Get("/hello");
      ASSERT_TRUE(r) << r.error().Text();
    }
  }
  // The server closes its side of every connection.
  std::size_t after = 0;
  for (int i = 0; i < 200; ++i) {
    after = OpenSockets();
    if (after == before) break;
    std::this_thread::sleep_for(50ms);
  }
  EXPECT_EQ(after, before);
  Client last(f.port);
  ASSERT_TRUE(last.Get("/hello"));
}

TEST(Engine, StopLetsAnswersInFlightFinishAndClosesIdleConnections) {
  Fixture f;
  Client idle(f.port);
  ASSERT_TRUE(idle.Get("/hello"));
  Client busy(f.port);
  ASSERT_FALSE(busy.SendRaw("GET /wait HTTP/1.1\r\nHost: x\r\n\r\n"));
  ASSERT_TRUE(f.latch.WaitForWaiters(1));
  f.raw->Stop(20s);
  EXPECT_TRUE(idle.ServerClosed());
  EXPECT_EQ(f.served.wait_for(200ms), std::future_status::timeout);  // still finishing
  f.latch.Open();
  auto r = busy.ReadResponse();
  ASSERT_TRUE(r) << r.error().Text();
  EXPECT_EQ(r->body, "waited");
  EXPECT_TRUE(busy.ServerClosed());
  ASSERT_EQ(f.served.wait_for(20s), std::future_status::ready);
  EXPECT_FALSE(f.served.get());
}

TEST(Engine, EveryTicksOnItsPeriodWhileServingAndNotAfterTheStop) {
  auto engine = web::Engine::New();
  std::atomic<int> ticks{0};
  engine->Every(20ms, [&ticks] {
    if (ticks.fetch_add(1) == 1) throw std::runtime_error("a faulty tick");
  });
  ASSERT_TRUE(engine->Listen("127.0.0.1:0"));
  auto served = std::async(std::launch::async, [&] { return engine->Serve(); });
  for (int i = 0; i < 500 && ticks.load() < 5; ++i) std::this_thread::sleep_for(10ms);
  EXPECT_GE(ticks.load(), 5);  // a fault in one tick does not end the ticks
  engine->Stop(1s);
  EXPECT_FALSE(served.get());
  const int after = ticks.load();
  std::this_thread::sleep_for(100ms);
  EXPECT_EQ(ticks.load(), after);
}

TEST(Engine, StopGivesUpOnAnswersAfterTheGracePeriod) {
  Fixture f;
  Client busy(f.port);
  ASSERT_FALSE(busy.SendRaw("GET /wait HTTP/1.1\r\nHost: x\r\n\r\n"));
  ASSERT_TRUE(f.latch.WaitForWaiters(1));
  f.raw->Stop(300ms);
  EXPECT_EQ(f.served.wait_for(20s), std::future_status::ready);
}

}  // namespace
