/*
 * Exercises the metrics registry through its public calls: tests register series, count on the
 * returned objects, and compare the text from Write or the values read back. Most build their own
 * Registry, so no names or counts carry over between them. Wiring faults are checked as
 * std::logic_error, threaded counting is checked after the threads are joined, and the process
 * figures are picked out of the written text by Sample.
 */
#include "platform/metrics/metrics.hpp"

#include <gtest/gtest.h>

#include <unistd.h>

#include <chrono>
#include <cstdlib>
#include <future>
#include <memory>
#include <sstream>
#include <stdexcept>
#include <string>
#include <thread>
#include <vector>

namespace {

TEST(MetricsRegistry, WritesTheExpositionFormat) {
  // Families are registered in another order than the expected text lists them, so the comparison
  // also proves the sorting by full name: process_threads, registered after svc_requests_total,
  // comes out first.
  metrics::Registry r;
  r.SetNamespace("svc");
  r.GetCounter({"requests_total", "Requests.\nBy route \\ code."},
               {{"route", "/"}, {"code", "200"}})
      .Add(3);
  // The label value holds a quote, a backslash and a newline, the three characters that need
  // escaping. A raw newline would split the sample line in two.
  r.GetCounter({"requests_total", "Requests.\nBy route \\ code."},
               {{"route", "a\"b\\c\nd"}, {"code", "404"}})
      .Add();
  r.GetGauge({"jobs_running", "Jobs."}).Set(-2);
  r.AddGaugeFunction({"process_threads", "Threads.", metrics::Naming::kAsIs}, [] { return 7.5; });
  const double bounds[] = {0.5, 1};
  // The observations 0.25, 0.5 and 3 give cumulative buckets of 2 (le 0.5), 2 (le 1) and 3 (+Inf),
  // with a sum of 3.75.
  auto& h = r.GetHistogram({"latency_seconds", "Latency."}, bounds, {{"route", "/"}});
  h.Observe(0.25);
  h.Observe(0.5);  // on a bound: counted in it (le means "less or equal")
  h.Observe(3);
  // Registering alone creates the series, so it is written as 0 and does not first appear with its
  // first count.
  r.GetCounter({"unused_total", "Registered, never counted."});
  const std::string expected =
      "# HELP process_threads Threads.\n"
      "# TYPE process_threads gauge\n"
      "process_threads 7.5\n"
      "# HELP svc_jobs_running Jobs.\n"
      "# TYPE svc_jobs_running gauge\n"
      "svc_jobs_running -2\n"
      "# HELP svc_latency_seconds Latency.\n"
      "# TYPE svc_latency_seconds histogram\n"
      "svc_latency_seconds_bucket{route=\"/\",le=\"0.5\"} 2\n"
      "svc_latency_seconds_bucket{route=\"/\",le=\"1\"} 2\n"
      "svc_latency_seconds_bucket{route=\"/\",le=\"+Inf\"} 3\n"
      "svc_latency_seconds_sum{route=\"/\"} 3.75\n"
      "svc_latency_seconds_count{route=\"/\"} 3\n"
      "# HELP svc_requests_total Requests.\\nBy route \\\\ code.\n"
      "# TYPE svc_requests_total counter\n"
      "svc_requests_total{route=\"/\",code=\"200\"} 3\n"
      "svc_requests_total{route=\"a\\\"b\\\\c\\nd\",code=\"404\"} 1\n"
      "# HELP svc_unused_total Registered, never counted.\n"
      "# TYPE svc_unused_total counter\n"
      "svc_unused_total 0\n";
  EXPECT_EQ(r.Write(), expected);
}

TEST(MetricsRegistry, SameNameAndLabelsGiveTheSameObject) {
  metrics::Registry r;
  auto& a = r.GetCounter({"x_total", "X."}, {{"k", "1"}});
  auto& b = r.GetCounter({"x_total", "X."}, {{"k", "1"}});
  auto& c = r.GetCounter({"x_total", "X."}, {{"k", "2"}});
  EXPECT_EQ(&a, &b);
  EXPECT_NE(&a, &c);
  // The type belongs to the family, so asking for a gauge throws even though this call names a
  // label set not used before.
  EXPECT_THROW(r.GetGauge({"x_total", "X."}), std::logic_error);
  EXPECT_THROW(r.GetCounter({"x_total", "Other help."}), std::logic_error);
  // Type and help match here. The fault is that the series k="1" already exists as a counted
  // object and can't also be a function.
  EXPECT_THROW(r.AddCounterFunction({"x_total", "X."}, [] { return 1.0; }, {{"k", "1"}}),
               std::logic_error);
  r.AddGaugeFunction({"y", "Y."}, [] { return 1.0; });
  // The reverse case: y is a gauge family, but its series is a function, so there is no Gauge
  // object to return a reference to.
  EXPECT_THROW(r.GetGauge({"y", "Y."}), std::logic_error);
}

// A histogram's bounds are part of its form: a second registration must give the same ones, and
// no more than the kept maximum.
TEST(MetricsRegistry, HistogramBoundsAreChecked) {
  metrics::Registry r;
  const double bounds[] = {0.1, 1};
  const double other[] = {0.1, 2};
  const double shorter[] = {0.1};
  auto& a = r.GetHistogram({"h_seconds", "H."}, bounds, {{"k", "1"}});
  EXPECT_EQ(&r.GetHistogram({"h_seconds", "H."}, bounds, {{"k", "1"}}), &a);
  EXPECT_NO_THROW(r.GetHistogram({"h_seconds", "H."}, bounds, {{"k", "2"}}));
  EXPECT_THROW(r.GetHistogram({"h_seconds", "H."}, other, {{"k", "1"}}), std::logic_error);
  // The label set is new, yet the call throws, because bounds are compared for the whole family
  // and not per series.
  EXPECT_THROW(r.GetHistogram({"h_seconds", "H."}, other, {{"k", "3"}}), std::logic_error);
  EXPECT_THROW(r.GetHistogram({"h_seconds", "H."}, shorter), std::logic_error);

  // The loop runs to kMaxBounds inclusive and so makes 21 ascending bounds, one too many; pop_back
  // then leaves exactly the 20 allowed.
  std::vector<double> many;
  for (std::size_t i = 0; i <= metrics::Histogram::kMaxBounds; ++i) {
    many.push_back(static_cast<double>(i + 1));
  }
  EXPECT_THROW(r.GetHistogram({"many_seconds", "M."}, many), std::logic_error);
  many.pop_back();
  // Uses the same name again, so the refused call above must not leave a family behind that
  // conflicts with these bounds.
  EXPECT_NO_THROW(r.GetHistogram({"many_seconds", "M."}, many));
}

// A function runs outside the registry's lock, so it may register (or take a lock that a
// registering thread holds) without a deadlock.
TEST(MetricsRegistry, FunctionsRunOutsideTheLock) {
  // Held on the heap so that the failure path can leak it; a registry on the stack would be
  // destroyed under a writer that is still blocked.
  auto registry = std::make_unique<metrics::Registry>();
  metrics::Registry& r = *registry;
  r.AddGaugeFunction({"pool_threads", "Threads."}, [&r] {
    r.GetCounter({"reads_total", "Reads."}).Add();
    return 2.0;
  });
  std::promise<std::string> written;
  auto text = written.get_future();
  // A detached thread with a promise lets the test give up after the timeout. Joining, or the
  // future of std::async, would wait for a deadlocked Write forever. The lambda is mutable because
  // set_value changes the promise it owns.
  std::thread([&r, written = std::move(written)]() mutable {
    written.set_value(r.Write());
  }).detach();
  if (text.wait_for(std::chrono::seconds(20)) != std::future_status::ready) {
    (void)registry.release();  // the stuck writer still uses it
    FAIL() << "Write held its lock while it called the function";
  }
  EXPECT_NE(text.get().find("pool_threads 2\n"), std::string::npos);
  // One Write calls the function once, so the counter registered inside it stands at 1.
  EXPECT_EQ(r.GetCounter({"reads_total", "Reads."}).Value(), 1u);
}

TEST(MetricsCounter, CountsFromManyThreadsAddUp) {
  metrics::Counter counter;
  const double bounds[] = {1};
  metrics::Histogram histogram(bounds);
  constexpr int kThreads = 40;  // more than the cells, so that some share one
  constexpr int kEach = 20000;
  std::vector<std::thread> threads;
  for (int t = 0; t < kThreads; ++t) {
    // t is captured by value because the loop changes it while earlier threads still run.
    threads.emplace_back([&, t] {
      for (int i = 0; i < kEach; ++i) {
        counter.Add();
        histogram.Observe(t % 2 == 0 ? 0.5 : 2.0);
      }
    });
  }
  for (auto& t : threads) t.join();
  // Reading after the joins makes the total exact: 40 threads times 20000 is 800000, with no add
  // lost in shared cells.
  EXPECT_EQ(counter.Value(), std::uint64_t{kThreads} * kEach);
  const auto snap = histogram.Read();
  EXPECT_EQ(snap.count, std::uint64_t{kThreads} * kEach);
  // Only the 20 even threads observe 0.5, which is within the bound of 1, so the first bucket
  // holds 400000.
  EXPECT_EQ(snap.cumulative[0], std::uint64_t{kThreads / 2} * kEach);
  // Each pair of threads adds 0.5 + 2.0 per round, giving 20 * 20000 * 2.5 = 1000000. Both values
  // are exact in binary, so the order of adding doesn't change the sum.
  EXPECT_DOUBLE_EQ(snap.sum, (kThreads / 2) * kEach * 2.5);
}

TEST(MetricsFormat, Values) {
  struct Case {
    double v;
    const char* text;
  };
  const Case cases[] = {{0, "0"},
                        {1, "1"},
                        {0.0005, "0.0005"},
                        {2.5, "2.5"},
                        {1e21, "1e+21"},
                        {-3, "-3"},
                        {1766361600, "1766361600"},
                        {1e-9, "1e-09"},
                        {1.0 / 0.0, "+Inf"},
                        {-1.0 / 0.0, "-Inf"}};
  for (const Case& c : cases) EXPECT_EQ(metrics::FormatValue(c.v), c.text) << c.v;
  EXPECT_EQ(metrics::FormatValue(0.0 / 0.0), "NaN");
}

// The sample value of an unlabelled series in an exposition text.
double Sample(const std::string& text, const std::string& name) {
  std::istringstream in(text);
  for (std::string line; std::getline(in, line);) {
    // The space after the name keeps a longer name or a labelled series from matching, and HELP
    // and TYPE lines start with "#".
    if (line.rfind(name + " ", 0) == 0) return std::strtod(line.c_str() + name.size() + 1, nullptr);
  }
  ADD_FAILURE() << name << " not in:\n" << text;
  return -1;
}

TEST(ProcessMetrics, ReadThisProcess) {
  metrics::Registry r;
  r.SetNamespace("svc");
  metrics::RegisterProcessMetrics(r);
  // Keeps a second thread alive while Write reads the figures, so process_threads must be at least
  // 2; hence the join comes only after Write.
  std::thread extra([] { std::this_thread::sleep_for(std::chrono::milliseconds(300)); });
  const std::string text = r.Write();
  extra.join();
  EXPECT_EQ(text.find("svc_"), std::string::npos) << "process figures take no namespace";
  EXPECT_GT(Sample(text, "process_resident_memory_bytes"), 1e5);
  EXPECT_GT(Sample(text, "process_virtual_memory_bytes"),
            Sample(text, "process_resident_memory_bytes"));
  EXPECT_GE(Sample(text, "process_threads"), 2);
  EXPECT_GE(Sample(text, "process_open_fds"), 3);  // at least the three standard streams
  EXPECT_GT(Sample(text, "process_max_fds"), 0);
  EXPECT_GE(Sample(text, "process_cpu_seconds_total"), 0);
  const double now = static_cast<double>(std::chrono::duration_cast<std::chrono::seconds>(
                                             std::chrono::system_clock::now().time_since_epoch())
                                             .count());
  const double started = Sample(text, "process_start_time_seconds");
  // now is cut to whole seconds while the start time can carry a fraction, so a second of slack is
  // allowed.
  EXPECT_LE(started, now + 1);
  EXPECT_GT(started, now - 3600) << "a test process started within the hour";
}

}  // namespace
