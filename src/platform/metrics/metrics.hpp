#pragma once

#include <array>
#include <atomic>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <span>
#include <string>
#include <string_view>
#include <utility>
#include <variant>
#include <vector>

namespace metrics {

/// Label names and values of one series, in the order written.
using Labels = std::vector<std::pair<std::string, std::string>>;

/// Counters and histograms are split into this many cache-line sized cells; each thread adds to
/// its own cell (threads beyond this share), so counting on hot paths never contends.
inline constexpr std::size_t kShards = 16;

namespace detail {
/// The next thread's cell index, round robin.
std::size_t NextShard() noexcept;
/// The calling thread's cell index, fixed at its first use.
inline std::size_t ShardIndex() noexcept {
  thread_local const std::size_t index = NextShard();
  return index;
}
}  // namespace detail

/// A monotonic count. Add is a relaxed atomic add on the thread's own cell; Value sums them.
class Counter {
 public:
  Counter() = default;
  Counter(const Counter&) = delete;
  Counter& operator=(const Counter&) = delete;

  void Add(std::uint64_t n = 1) noexcept {
    cells_[detail::ShardIndex()].value.fetch_add(n, std::memory_order_relaxed);
  }
  std::uint64_t Value() const noexcept;

 private:
  struct alignas(64) Cell {
    std::atomic<std::uint64_t> value{0};
  };
  std::array<Cell, kShards> cells_;
};

/// A value that goes up and down (running jobs). One atomic: for figures that change at the
/// rate of jobs or connections, not of requests.
class Gauge {
 public:
  Gauge() = default;
  Gauge(const Gauge&) = delete;
  Gauge& operator=(const Gauge&) = delete;

  void Add(std::int64_t n = 1) noexcept { value_.fetch_add(n, std::memory_order_relaxed); }
  void Sub(std::int64_t n = 1) noexcept { value_.fetch_sub(n, std::memory_order_relaxed); }
  void Set(std::int64_t v) noexcept { value_.store(v, std::memory_order_relaxed); }
  std::int64_t Value() const noexcept { return value_.load(std::memory_order_relaxed); }

 private:
  std::atomic<std::int64_t> value_{0};
};

/// A distribution over fixed upper bounds (Prometheus "le" buckets, +Inf implied).
class Histogram {
 public:
  /// At most this many finite bounds.
  static constexpr std::size_t kMaxBounds = 20;

  /// `bounds` ascending, at most kMaxBounds of them (extra ones are ignored; the registry
  /// refuses them).
  explicit Histogram(std::span<const double> bounds);
  Histogram(const Histogram&) = delete;
  Histogram& operator=(const Histogram&) = delete;

  void Observe(double value) noexcept;

  /// Cumulative counts per bound (the last one is +Inf), the sum and the count.
  struct Snapshot {
    std::vector<double> bounds;
    std::vector<std::uint64_t> cumulative;  // bounds.size() + 1 entries
    double sum = 0;
    std::uint64_t count = 0;
  };
  Snapshot Read() const;

 private:
  struct alignas(64) Cell {
    std::array<std::atomic<std::uint64_t>, kMaxBounds + 1> buckets{};
    std::atomic<double> sum{0};
  };
  std::vector<double> bounds_;
  std::unique_ptr<Cell[]> cells_;
};

/// Bounds for request latencies in seconds, 0.5 ms to 10 s.
std::span<const double> LatencyBounds();

/// How a family's name is written: with the registry's namespace in front ("monkey_" + name),
/// or as given (the conventional process_* names every exporter shares).
enum class Naming { kNamespaced, kAsIs };

/// What describes a family of series: its name (without the namespace), help text, naming. The
/// registry copies the texts, so a Desc (usually of literals) need only live for the call.
struct Desc {
  std::string_view name;
  std::string_view help;
  Naming naming = Naming::kNamespaced;
};

/// The set of metric families of a process and their exposition. Registering is for start-up
/// and first uses (one lock); the returned objects live as long as the registry and are counted
/// without any lock. The same name and labels give the same object; a name registered as
/// another type, with other help, or (a histogram) with other bounds or more than
/// Histogram::kMaxBounds of them is a wiring fault (std::logic_error).
class Registry {
 public:
  Registry() = default;
  Registry(const Registry&) = delete;
  Registry& operator=(const Registry&) = delete;

  /// The process-wide registry; never destroyed, since detached threads may count at exit.
  static Registry& Default();

  /// The prefix of namespaced names, without its underscore ("monkey"); empty writes none.
  void SetNamespace(std::string ns);

  Counter& GetCounter(const Desc& desc, const Labels& labels = {});
  Gauge& GetGauge(const Desc& desc, const Labels& labels = {});
  Histogram& GetHistogram(const Desc& desc, std::span<const double> bounds,
                          const Labels& labels = {});
  /// A gauge or counter whose value is read when the registry is written (process figures,
  /// pool sizes), outside the registry's lock: it may take locks of its own, and register. The
  /// function must stay callable for the registry's life.
  void AddGaugeFunction(const Desc& desc, std::function<double()> read, const Labels& labels = {});
  void AddCounterFunction(const Desc& desc, std::function<double()> read,
                          const Labels& labels = {});

  /// Every family in the text exposition format 0.0.4: families by name, series by labels.
  std::string Write() const;

 private:
  enum class Type { kCounter, kGauge, kHistogram };
  using Read = std::function<double()>;
  /// One series: a counted object, or a function read at each Write.
  using Series = std::variant<std::unique_ptr<Counter>, std::unique_ptr<Gauge>,
                              std::unique_ptr<Histogram>, Read>;
  struct Family {
    Type type = Type::kCounter;
    std::string help;
    Naming naming = Naming::kNamespaced;
    std::vector<double> bounds;  // a histogram's, as first registered
    std::map<Labels, Series> series;
  };
  Family& FamilyOf(const Desc& desc, Type type);
  // The series of `labels` in `family`, made by `make` when absent; a wiring fault when it is
  // there as another alternative than T.
  template <class T, class Make>
  T& SeriesOf(const Desc& desc, Family& family, const Labels& labels, Make make);

  mutable std::mutex mu_;
  std::string namespace_;
  std::map<std::string, Family, std::less<>> families_;
};

/// The content type of the exposition.
inline constexpr std::string_view kContentType = "text/plain; version=0.0.4; charset=utf-8";

/// A sample value as the exposition writes it: shortest round-trip form, "+Inf", "-Inf", "NaN".
std::string FormatValue(double v);

/// A label value escaped for the exposition (backslash, double quote, newline).
std::string EscapeLabelValue(std::string_view v);

/// Registers the process figures on `registry`: resident and virtual memory, open and maximum
/// descriptors, threads, CPU seconds and start time, read from /proc when written.
void RegisterProcessMetrics(Registry& registry);

}  // namespace metrics
