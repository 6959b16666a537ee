// Attackers on the farm's network who try to starve the service or fill its memory, against the
// real executable with tokens on and small configured limits (so that each attack takes seconds):
// connections that send nothing, heads that never end, bodies that stall, refused posts with huge
// bodies. While each runs, a client must be served within a second; each case states the figure
// it stays within.

#include <fcntl.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/resource.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <chrono>
#include <cstdlib>
#include <fstream>
#include <iostream>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "tests/reliability/harness.hpp"
#include "tests/support/http_client.hpp"

namespace reliability {
namespace {

using Clock = std::chrono::steady_clock;

constexpr int kLimitMs = 1000;  // head, idle and body-stall deadlines of these runs
constexpr std::size_t kBudget = 16u << 20;
constexpr int kPoolRequests = 16;
const std::string kSubmit = "submit-token-ci-000000000001";
// Looks like a runner token, proves nothing.
const std::string kForged = "rt1." + std::string(64, 'a');

// One attacking connection: non-blocking, so that a service that stops reading it never
// holds up the attack's other connections.
class Attacker {
 public:
  Attacker() {
    fd_ = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_in addr{};
    addr.sin_family = AF_INET;
    addr.sin_port = htons(kServicePort);
    addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    connected_ = ::connect(fd_, reinterpret_cast<sockaddr*>(&addr), sizeof addr) == 0;
    ::fcntl(fd_, F_SETFL, ::fcntl(fd_, F_GETFL) | O_NONBLOCK);
  }
  ~Attacker() { ::close(fd_); }
  Attacker(const Attacker&) = delete;
  Attacker& operator=(const Attacker&) = delete;

  bool Connected() const { return connected_; }
  // Sends what the socket takes now; false once the service has closed or reset it.
  bool Push(std::string_view& bytes) {
    while (!bytes.empty()) {
      const ssize_t n = ::send(fd_, bytes.data(), bytes.size(), MSG_NOSIGNAL);
      if (n < 0) return errno == EAGAIN || errno == EWOULDBLOCK;
      bytes.remove_prefix(static_cast<std::size_t>(n));
    }
    return true;
  }
  // What arrived within `timeout_ms`, until the service closes; `closed` is set when it did.
  std::string Read(int timeout_ms, bool& closed) {
    std::string out;
    closed = false;
    const auto until = Clock::now() + std::chrono::milliseconds(timeout_ms);
    char buf[4096];
    while (Clock::now() < until) {
      pollfd p{fd_, POLLIN, 0};
      const auto left =
          std::chrono::duration_cast<std::chrono::milliseconds>(until - Clock::now()).count();
      if (::poll(&p, 1, static_cast<int>(std::max<long>(left, 1))) <= 0) continue;
      const ssize_t n = ::recv(fd_, buf, sizeof buf, 0);
      if (n < 0 && (errno == EAGAIN || errno == EINTR)) continue;
      if (n <= 0) {
        closed = true;
        break;
      }
      out.append(buf, static_cast<std::size_t>(n));
    }
    return out;
  }

 private:
  int fd_ = -1;
  bool connected_ = false;
};

class StarveTest : public ::testing::Test {
 protected:
  void SetUp() override {
    RaiseFileLimit();
    char dir[] = "/tmp/monkey-starve.XXXXXX";
    ASSERT_NE(::mkdtemp(dir), nullptr);
    dir_ = dir;
    const std::string tokens = dir_ + "/tokens";
    std::ofstream(tokens) << "secret farm-secret-for-tests-0001\nsubmit ci " << kSubmit << "\n";
    ASSERT_EQ(::chmod(tokens.c_str(), 0600), 0);
    nowhere_.host = "127.0.0.1";
    nowhere_.port = 1;  // the refused requests never reach a database
    nowhere_.user = "root";
    nowhere_.password = "unused";
    env_ = {{"MONKEY_AUTH_FILE", tokens},
            {"MONKEY_HTTP_HEAD_TIMEOUT_MS", std::to_string(kLimitMs)},
            {"MONKEY_HTTP_IDLE_TIMEOUT_MS", std::to_string(kLimitMs)},
            {"MONKEY_HTTP_BODY_STALL_MS", std::to_string(kLimitMs)},
            {"MONKEY_HTTP_BUFFER_BYTES", std::to_string(kBudget)},
            {"MONKEY_HTTP_POOL_REQUESTS", std::to_string(kPoolRequests)}};
  }
  void TearDown() override {
    if (service_) service_->Stop();
    std::system(("rm -rf '" + dir_ + "'").c_str());
  }

  // Starts the service with `nofile` descriptors at most (0: this process's limit).
  void Start(rlim_t nofile = 0) {
    rlimit saved{};
    ::getrlimit(RLIMIT_NOFILE, &saved);
    if (nofile > 0) {
      rlimit low = saved;
      low.rlim_cur = nofile;
      ::setrlimit(RLIMIT_NOFILE, &low);
    }
    auto service = Service::Start(MONKEY_SERVICE_BIN, Database{nowhere_, "qa"}, env_);
    ::setrlimit(RLIMIT_NOFILE, &saved);
    ASSERT_TRUE(service) << service.error().Text();
    service_ = std::move(*service);
    ASSERT_GE(ServedMs("/"), 0);  // warm
    ASSERT_TRUE(idle_ = ReadProcStats(service_->Pid()));
  }

  // How long a fresh client waits for the answer to GET `target` (with the submit token); -1
  // when it gets none.
  static double ServedMs(const std::string& target) {
    const auto t0 = Clock::now();
    support::Client client(kServicePort);
    auto r = client.Get(target, {{"Authorization", "Bearer " + kSubmit}});
    if (!r || r->status != 200) return -1;
    return std::chrono::duration<double, std::milli>(Clock::now() - t0).count();
  }

  // Expects GET / and a pool route (the task list: its database is unreachable, which it
  // answers at once) served within a second; prints the figures.
  static void ExpectServed(const std::string& during) {
    for (const std::string target : {"/", "/api/monkey/v1/tasks"}) {
      const double ms = ServedMs(target);
      std::cout << during << ": GET " << target << " served in " << ms << " ms\n";
      EXPECT_GE(ms, 0) << during << ": GET " << target;
      EXPECT_LT(ms, 1000) << during << ": GET " << target;
    }
  }

  std::int64_t Rss() {
    auto s = ReadProcStats(service_->Pid());
    return s ? s->rss_kib : 0;
  }

  std::string dir_;
  support::TestServer nowhere_;
  std::map<std::string, std::optional<std::string>> env_;
  std::unique_ptr<Service> service_;
  core::Result<ProcStats> idle_ = core::Error::Of("not read");
};

// More connections than the service has descriptors, each sending nothing: the backlog is shed
// while it is out of them, and each silent one is closed at the head deadline.
TEST_F(StarveTest, SilentConnectionsBeyondTheDescriptorLimit) {
  constexpr rlim_t kNofile = 256;
  constexpr int kSilent = 300;
  Start(kNofile);
  if (HasFatalFailure()) return;
  std::vector<std::unique_ptr<Attacker>> silent;
  for (int i = 0; i < kSilent; ++i) silent.push_back(std::make_unique<Attacker>());
  std::this_thread::sleep_for(std::chrono::milliseconds(200));
  const auto fds = ReadProcStats(service_->Pid());
  ASSERT_TRUE(fds);
  std::cout << kSilent << " silent connections: the service holds " << fds->fds
            << " descriptors of " << kNofile << "\n";
  EXPECT_LE(fds->fds, static_cast<int>(kNofile));
  // Once the head deadline has closed them (the attackers still connected), clients are served
  // again within a second; the descriptors are back to what the idle service held.
  const auto t0 = Clock::now();
  double waited_ms = -1;
  while (Clock::now() - t0 < std::chrono::milliseconds(kLimitMs * 4)) {
    support::Client probe(kServicePort);
    if (probe.Get("/")) {
      waited_ms = std::chrono::duration<double, std::milli>(Clock::now() - t0).count();
      break;
    }
  }
  std::cout << "a client was served " << waited_ms << " ms after the attack filled the table\n";
  EXPECT_GE(waited_ms, 0);
  EXPECT_LT(waited_ms, kLimitMs + 1000);
  ExpectServed("after the silent connections' deadline");
  const auto after = ReadProcStats(service_->Pid());
  ASSERT_TRUE(after);
  EXPECT_LE(after->fds, idle_->fds + 8) << "idle " << idle_->fds;
  // The burst of failed accepts is reported once, not once per retry.
  const std::string out = service_->Output();
  std::size_t lines = 0;
  for (std::size_t at = out.find("; retrying"); at != std::string::npos;
       at = out.find("; retrying", at + 1)) {
    ++lines;
  }
  std::cout << "accept retry lines: " << lines << "\n";
  EXPECT_LE(lines, 3u) << out.substr(0, 2000);
}

// Heads of almost 1 MiB that never end, on many connections: beyond the budget they wait
// unread, and the head deadline ends them.
TEST_F(StarveTest, UnfinishedLargeHeads) {
  constexpr int kConnections = 64;
  env_["MONKEY_HTTP_HEAD_TIMEOUT_MS"] = "3000";
  Start();
  if (HasFatalFailure()) return;
  const std::string head = "GET / HTTP/1.1\r\nHost: x\r\nX-Fill: " + std::string(900 << 10, 'h');
  const std::int64_t before = Rss();
  std::int64_t peak = 0;
  {
    PeakSampler sampler(service_->Pid());
    std::vector<std::unique_ptr<Attacker>> conns;
    std::vector<std::string_view> left;
    for (int i = 0; i < kConnections; ++i) {
      conns.push_back(std::make_unique<Attacker>());
      left.push_back(head);
    }
    const auto until = Clock::now() + std::chrono::milliseconds(1500);
    while (Clock::now() < until) {
      for (int i = 0; i < kConnections; ++i) conns[i]->Push(left[i]);
      std::this_thread::sleep_for(std::chrono::milliseconds(5));
    }
    ExpectServed(std::to_string(kConnections) + " unfinished 900 KiB heads");
    std::this_thread::sleep_for(std::chrono::milliseconds(200));
    peak = sampler.PeakKib();
  }
  // The budget, a free share per connection and the service's own growth.
  const std::int64_t bound_kib = kBudget / 1024 + kConnections * 64 + 16 * 1024;
  std::cout << kConnections << " unfinished heads: resident memory grew " << (peak - before) / 1024
            << " MiB; the bound is " << bound_kib / 1024 << " MiB\n";
  if (!kSanitized) {
    EXPECT_LE(peak - before, bound_kib);
  }
}

// Refused posts: no token, or a runner-like token whose task_id is not in the form's first
// bytes, with huge declared bodies sent slowly. Each gets its 401 as soon as its head (and at
// most the first 4 KiB) are in, and its body is never read.
TEST_F(StarveTest, RefusedPostsAreAnsweredOnTheirHead) {
  constexpr int kEach = 20;
  Start();
  if (HasFatalFailure()) return;
  const std::string pad = "pad=" + std::string(4096, 'p');
  struct Case {
    std::string name;
    std::string head;
    std::string first;  // body bytes sent at once; the rest never comes
  } cases[] = {
      {"no token", "POST /api/monkey/v1/create_task HTTP/1.1\r\nHost: x\r\n"
                   "Content-Type: application/x-www-form-urlencoded\r\n"
                   "Content-Length: 10485760\r\n\r\n",
       ""},
      {"forged runner token, task_id past the first 4 KiB",
       "POST /api/monkey/v1/task/status HTTP/1.1\r\nHost: x\r\nAuthorization: Bearer " + kForged +
           "\r\nContent-Type: application/x-www-form-urlencoded\r\n"
           "Content-Length: 10485760\r\n\r\n",
       pad},
      {"forged runner token, multipart",
       "POST /api/monkey/v1/task/crash HTTP/1.1\r\nHost: x\r\nAuthorization: Bearer " + kForged +
           "\r\nContent-Type: multipart/form-data; boundary=b\r\n"
           "Content-Length: 41943040\r\n\r\n",
       "--b\r\n"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const std::int64_t before = Rss();
    PeakSampler sampler(service_->Pid());
    std::vector<std::unique_ptr<Attacker>> conns;
    double slowest_ms = 0;
    int refused = 0;
    for (int i = 0; i < kEach; ++i) {
      conns.push_back(std::make_unique<Attacker>());
      std::string_view bytes = c.head;
      const auto t0 = Clock::now();
      ASSERT_TRUE(conns.back()->Push(bytes));
      std::string_view first = c.first;
      conns.back()->Push(first);
      bool closed = false;
      std::string got = conns.back()->Read(300, closed);
      const bool answered = got.find(R"("msg":"unauthorized")") != std::string::npos;
      slowest_ms = std::max(
          slowest_ms, std::chrono::duration<double, std::milli>(Clock::now() - t0).count());
      if (!closed) got += conns.back()->Read(2000, closed);
      refused += answered && got.rfind("HTTP/1.1 401 Unauthorized\r\n", 0) == 0 &&
                         got.find("Connection: close\r\n") != std::string::npos && closed
                     ? 1
                     : 0;
    }
    ExpectServed(std::to_string(kEach) + " refused posts, " + c.name);
    const std::int64_t grew = sampler.PeakKib() - before;
    std::cout << c.name << ": " << refused << " of " << kEach
              << " answered 401 within 300 ms and closed unread; the slowest wait for its 401 "
              << slowest_ms << " ms; memory grew "
              << grew / 1024 << " MiB\n";
    EXPECT_EQ(refused, kEach);
    if (!kSanitized) {
      EXPECT_LE(grew, 16 * 1024);
    }
  }
}

// Bodies that stall, on a route that runs on the pool: at most the configured number take a
// thread, the rest wait queued without one, and each stalled body ends at its deadline.
TEST_F(StarveTest, StalledBodiesHoldAtMostThePoolCap) {
  constexpr int kStalled = 60;
  Start();
  if (HasFatalFailure()) return;
  const int threads_before = CountNamedThreads(service_->Pid(), "pool");
  std::vector<std::unique_ptr<Attacker>> conns;
  const std::string head =
      "POST /api/monkey/v1/task/status HTTP/1.1\r\nHost: x\r\nAuthorization: Bearer " + kSubmit +
      "\r\nContent-Type: application/x-www-form-urlencoded\r\nContent-Length: 1000\r\n\r\ntask_";
  for (int i = 0; i < kStalled; ++i) {
    conns.push_back(std::make_unique<Attacker>());
    std::string_view bytes = head;
    ASSERT_TRUE(conns.back()->Push(bytes));
  }
  std::this_thread::sleep_for(std::chrono::milliseconds(300));
  const int threads = CountNamedThreads(service_->Pid(), "pool");
  std::cout << kStalled << " stalled bodies: " << threads << " pool threads (" << threads_before
            << " before, cap " << kPoolRequests << ")\n";
  EXPECT_LE(threads, threads_before + kPoolRequests + 1);
  // The pool's places are all taken: what needs no pool thread is served all the same.
  const double root_ms = ServedMs("/");
  std::cout << "while they stall: GET / served in " << root_ms << " ms\n";
  EXPECT_GE(root_ms, 0);
  EXPECT_LT(root_ms, 1000);
  // Each stalled body is ended at its deadline; the queued ones then get their turn and end too.
  int closed_count = 0;
  const auto t0 = Clock::now();
  for (auto& c : conns) {
    bool closed = false;
    c->Read(kLimitMs * (kStalled / kPoolRequests + 3), closed);
    closed_count += closed ? 1 : 0;
  }
  const double all_ms = std::chrono::duration<double, std::milli>(Clock::now() - t0).count();
  std::cout << closed_count << " of " << kStalled << " stalled connections ended within " << all_ms
            << " ms\n";
  EXPECT_EQ(closed_count, kStalled);
  ExpectServed("after the stalled bodies");
}

// A keep-alive connection left idle is closed after the idle deadline; a head dribbled a byte
// at a time is closed at the head deadline however steadily it comes.
TEST_F(StarveTest, IdleAndDribblingConnectionsAreClosed) {
  Start();
  if (HasFatalFailure()) return;
  Attacker idle;
  std::string_view get = "GET / HTTP/1.1\r\nHost: x\r\n\r\n";
  ASSERT_TRUE(idle.Push(get));
  bool closed = false;
  const auto t0 = Clock::now();
  const std::string answer = idle.Read(kLimitMs * 4, closed);
  const double idle_ms = std::chrono::duration<double, std::milli>(Clock::now() - t0).count();
  EXPECT_NE(answer.find("hello World!"), std::string::npos);
  EXPECT_TRUE(closed);
  std::cout << "an idle keep-alive connection was closed after " << idle_ms << " ms\n";
  EXPECT_GE(idle_ms, kLimitMs - 100);
  EXPECT_LT(idle_ms, kLimitMs + 1000);

  Attacker dribble;
  const std::string head = "GET / HTTP/1.1\r\nHost: x\r\nX-Slow: " + std::string(100, 's');
  const auto t1 = Clock::now();
  bool open = true;
  for (std::size_t i = 0; i < head.size() && open; ++i) {
    std::string_view one(&head[i], 1);
    open = dribble.Push(one);
    dribble.Read(100, closed);
    open = open && !closed;
  }
  const double dribble_ms = std::chrono::duration<double, std::milli>(Clock::now() - t1).count();
  std::cout << "a dribbled head was closed after " << dribble_ms << " ms\n";
  EXPECT_FALSE(open);
  EXPECT_LT(dribble_ms, kLimitMs + 1000);
}

}  // namespace
}  // namespace reliability
