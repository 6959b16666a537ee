/*
 * Keeps named counters, gauges and histograms and writes them out in the Prometheus text format.
 * Counters and histograms spread their updates over shards of atomics, which are added up when
 * read. The registry groups series by metric name and labels: asking again for a counted series
 * gives back the same object, and a conflicting registration throws std::logic_error. Registration
 * runs under the registry's mutex, and Write holds it just long enough to collect what it has to
 * print.
 */
#include "platform/metrics/metrics.hpp"

#include <algorithm>
#include <charconv>
#include <cmath>
#include <limits>
#include <stdexcept>
#include <type_traits>
#include <variant>

namespace metrics {

namespace detail {
// Hands out shard numbers in turn, from 0 to kShards - 1 and round again. Relaxed order is enough,
// since no other data is published through this counter.
std::size_t NextShard() noexcept {
  static std::atomic<std::size_t> next{0};
  return next.fetch_add(1, std::memory_order_relaxed) % kShards;
}
}  // namespace detail

// The cells are read one after another, so an increment made meanwhile may or may not be in the
// total.
std::uint64_t Counter::Value() const noexcept {
  std::uint64_t total = 0;
  for (const Cell& c : cells_) total += c.value.load(std::memory_order_relaxed);
  return total;
}

// Observe can index a bucket as high as bounds_.size(), so the number of bounds is capped here.
// GetHistogram refuses a longer list before it gets this far.
Histogram::Histogram(std::span<const double> bounds)
    : bounds_(bounds.begin(),
              bounds.begin() + static_cast<std::ptrdiff_t>(std::min(bounds.size(), kMaxBounds))),
      cells_(std::make_unique<Cell[]>(kShards)) {}

// The bounds must ascend for this search to work. With bounds 1 and 5, the value 1 goes to bucket
// 0, 3 to bucket 1 and 9 to bucket 2. Bucket and sum are two separate updates, so a concurrent
// Read may see one without the other.
void Histogram::Observe(double value) noexcept {
  // The first bound not below the value; past the last one is the +Inf bucket.
  std::size_t i = 0;
  while (i < bounds_.size() && value > bounds_[i]) ++i;
  Cell& cell = cells_[detail::ShardIndex()];
  cell.buckets[i].fetch_add(1, std::memory_order_relaxed);
  cell.sum.fetch_add(value, std::memory_order_relaxed);
}

Histogram::Snapshot Histogram::Read() const {
  Snapshot s;
  s.bounds = bounds_;
  // One entry more than there are bounds, for the +Inf bucket.
  s.cumulative.assign(bounds_.size() + 1, 0);
  for (std::size_t shard = 0; shard < kShards; ++shard) {
    const Cell& cell = cells_[shard];
    for (std::size_t i = 0; i <= bounds_.size(); ++i) {
      s.cumulative[i] += cell.buckets[i].load(std::memory_order_relaxed);
    }
    s.sum += cell.sum.load(std::memory_order_relaxed);
  }
  // Turns counts per bucket into running totals: 2, 3, 1 becomes 2, 5, 6.
  for (std::size_t i = 1; i < s.cumulative.size(); ++i) s.cumulative[i] += s.cumulative[i - 1];
  // Taken from the buckets rather than counted separately, so the count and the +Inf bucket agree
  // within a snapshot.
  s.count = s.cumulative.back();
  return s;
}

// The 14 bounds ascend, as Observe requires, and give 15 buckets with +Inf. The array is static,
// so the returned span stays valid.
std::span<const double> LatencyBounds() {
  static constexpr double kBounds[] = {0.0005, 0.001, 0.0025, 0.005, 0.01, 0.025, 0.05,
                                       0.1,    0.25,  0.5,    1,     2.5,  5,     10};
  return kBounds;
}

// Made on first use and never destroyed, so metrics obtained from it can still be used while the
// process exits.
Registry& Registry::Default() {
  static Registry* const registry = new Registry;
  return *registry;
}

// The prefix is applied when the text is written, so it also affects families registered before
// this call.
void Registry::SetNamespace(std::string ns) {
  std::lock_guard lock(mu_);
  namespace_ = std::move(ns);
}

// Finds or creates the family; the caller must hold mu_. The first registration fixes type, help
// text and naming, and later ones have to repeat them exactly, because the family is written under
// a single HELP and TYPE header.
Registry::Family& Registry::FamilyOf(const Desc& desc, Type type) {
  auto it = families_.find(desc.name);
  if (it == families_.end()) {
    Family family;
    family.type = type;
    family.help = std::string(desc.help);
    family.naming = desc.naming;
    return families_.emplace(std::string(desc.name), std::move(family)).first->second;
  }
  Family& family = it->second;
  if (family.type != type || family.help != desc.help || family.naming != desc.naming) {
    throw std::logic_error("metric " + std::string(desc.name) +
                           " registered twice in different forms");
  }
  return family;
}

// Returns the series for these labels and calls make only when there is none yet. The caller must
// hold mu_. T names the alternative the caller expects in the variant.
template <class T, class Make>
T& Registry::SeriesOf(const Desc& desc, Family& family, const Labels& labels, Make make) {
  auto it = family.series.find(labels);
  if (it == family.series.end()) it = family.series.emplace(labels, make()).first;
  // FamilyOf has already matched the metric type, so a mismatch here means that one side is a
  // counted object and the other a function, such as GetCounter on labels given to
  // AddCounterFunction.
  T* held = std::get_if<T>(&it->second);
  if (held == nullptr) {
    throw std::logic_error("metric " + std::string(desc.name) +
                           (std::holds_alternative<Read>(it->second)
                                ? " is already a function"
                                : " is already a counted series"));
  }
  return *held;
}

Counter& Registry::GetCounter(const Desc& desc, const Labels& labels) {
  std::lock_guard lock(mu_);
  Family& family = FamilyOf(desc, Type::kCounter);
  return *SeriesOf<std::unique_ptr<Counter>>(desc, family, labels,
                                             [] { return std::make_unique<Counter>(); });
}

Gauge& Registry::GetGauge(const Desc& desc, const Labels& labels) {
  std::lock_guard lock(mu_);
  Family& family = FamilyOf(desc, Type::kGauge);
  return *SeriesOf<std::unique_ptr<Gauge>>(desc, family, labels,
                                           [] { return std::make_unique<Gauge>(); });
}

Histogram& Registry::GetHistogram(const Desc& desc, std::span<const double> bounds,
                                  const Labels& labels) {
  // Checked before the family is created, so a refused call leaves nothing behind in the registry.
  if (bounds.size() > Histogram::kMaxBounds) {
    throw std::logic_error("metric " + std::string(desc.name) + " has more than " +
                           std::to_string(Histogram::kMaxBounds) + " bounds");
  }
  std::lock_guard lock(mu_);
  // Has to be found out before FamilyOf, which adds the missing family and so hides whether it was
  // new.
  const bool added = families_.find(desc.name) == families_.end();
  Family& family = FamilyOf(desc, Type::kHistogram);
  if (added) {
    family.bounds.assign(bounds.begin(), bounds.end());
  } else if (!std::equal(bounds.begin(), bounds.end(), family.bounds.begin(),
                         family.bounds.end())) {
    throw std::logic_error("metric " + std::string(desc.name) +
                           " registered twice with different bounds");
  }
  // Built from the family's bounds, so all its series share the same buckets.
  return *SeriesOf<std::unique_ptr<Histogram>>(
      desc, family, labels, [&family] { return std::make_unique<Histogram>(family.bounds); });
}

void Registry::AddGaugeFunction(const Desc& desc, std::function<double()> read,
                                const Labels& labels) {
  std::lock_guard lock(mu_);
  Family& family = FamilyOf(desc, Type::kGauge);
  // Registering the same labels again replaces the function, whereas counted series keep their
  // first object. Whatever the function refers to must stay valid for as long as Write may call
  // it.
  SeriesOf<Read>(desc, family, labels, [] { return Read(); }) = std::move(read);
}

void Registry::AddCounterFunction(const Desc& desc, std::function<double()> read,
                                  const Labels& labels) {
  std::lock_guard lock(mu_);
  Family& family = FamilyOf(desc, Type::kCounter);
  SeriesOf<Read>(desc, family, labels, [] { return Read(); }) = std::move(read);
}

std::string FormatValue(double v) {
  if (std::isnan(v)) return "NaN";
  if (std::isinf(v)) return v > 0 ? "+Inf" : "-Inf";
  char buf[400];
  // Plain decimals where they stay short ("0.0005", not "5e-04"), exponents beyond.
  const double magnitude = std::fabs(v);
  // Zero needs its own test because it lies below 1e-6. So 0.0005 is written in full, while 1e15
  // falls outside the range and comes out as "1e+15".
  const bool plain = magnitude == 0 || (magnitude >= 1e-6 && magnitude < 1e15);
  auto [end, ec] = plain ? std::to_chars(buf, buf + sizeof buf, v, std::chars_format::fixed)
                         : std::to_chars(buf, buf + sizeof buf, v);
  if (ec != std::errc()) return "NaN";
  return std::string(buf, end);
}

// Label values stand between double quotes, so a quote has to be escaped along with backslash and
// line break: a"b becomes a\"b.
std::string EscapeLabelValue(std::string_view v) {
  std::string out;
  out.reserve(v.size());
  for (char ch : v) {
    if (ch == '\\') {
      out += "\\\\";
    } else if (ch == '"') {
      out += "\\\"";
    } else if (ch == '\n') {
      out += "\\n";
    } else {
      out += ch;
    }
  }
  return out;
}

namespace {

// Help text is not quoted in the output, so double quotes stay as they are. A raw line break would
// end the HELP line early.
std::string EscapeHelp(std::string_view v) {
  std::string out;
  for (char ch : v) {
    if (ch == '\\') {
      out += "\\\\";
    } else if (ch == '\n') {
      out += "\\n";
    } else {
      out += ch;
    }
  }
  return out;
}

// `name{a="x",b="y"}` with an optional extra label last (a histogram's "le").
void WriteSeriesName(std::string& out, std::string_view name, const Labels& labels,
                     std::string_view extra_name = {}, std::string_view extra_value = {}) {
  out.append(name);
  // Without labels the name stands alone, with no empty braces.
  if (labels.empty() && extra_name.empty()) return;
  out += '{';
  bool first = true;
  auto label = [&](std::string_view k, std::string_view v) {
    if (!first) out += ',';
    first = false;
    out.append(k).append("=\"").append(EscapeLabelValue(v)).append("\"");
  };
  for (const auto& [k, v] : labels) label(k, v);
  if (!extra_name.empty()) label(extra_name, extra_value);
  out += '}';
}

}  // namespace

// Works in two steps: collect under the lock, then format without it. The values are read in the
// second step, so the series in one text need not come from the same instant.
std::string Registry::Write() const {
  // What to write, taken under the lock: the counted objects live as long as the registry, and
  // the functions are copied, so that they run after the lock is let go (a function may take
  // locks of its own, or register).
  using Source = std::variant<const Counter*, const Gauge*, const Histogram*, Read>;
  struct Taken {
    std::string name;
    const char* type;
    std::string help;
    std::vector<std::pair<Labels, Source>> series;
  };
  std::vector<Taken> taken;
  {
    std::lock_guard lock(mu_);
    // Written in the order of the full names, so that the text is stable.
    std::map<std::string, const Family*> ordered;
    for (const auto& [name, family] : families_) {
      // A family without series would give HELP and TYPE lines with nothing below them.
      if (family.series.empty()) continue;
      // With the namespace "svc", a namespaced "jobs" is written as "svc_jobs". The prefix can
      // change the sort position, which is why the full names are sorted anew.
      const bool prefixed = family.naming == Naming::kNamespaced && !namespace_.empty();
      ordered.emplace(prefixed ? namespace_ + "_" + name : name, &family);
    }
    taken.reserve(ordered.size());
    for (const auto& [name, family] : ordered) {
      Taken t{name,
              family->type == Type::kCounter ? "counter"
              : family->type == Type::kGauge ? "gauge"
                                             : "histogram",
              family->help,
              {}};
      for (const auto& [labels, series] : family->series) {
        Source source = std::visit(
            [](const auto& held) -> Source {
              if constexpr (std::is_same_v<std::decay_t<decltype(held)>, Read>) {
                return held;
              } else {
                return held.get();
              }
            },
            series);
        t.series.emplace_back(labels, std::move(source));
      }
      taken.push_back(std::move(t));
    }
  }

  std::string out;
  for (const Taken& family : taken) {
    const std::string& name = family.name;
    out.append("# HELP ").append(name).append(" ").append(EscapeHelp(family.help)).append("\n");
    out.append("# TYPE ").append(name).append(" ").append(family.type).append("\n");
    for (const auto& [labels, source] : family.series) {
      if (const auto* histogram = std::get_if<const Histogram*>(&source)) {
        const Histogram::Snapshot snap = (*histogram)->Read();
        const std::string bucket = name + "_bucket";
        // With bounds 1 and 5 this writes three lines, for le="1", le="5" and le="+Inf"; the last
        // one equals the _count line.
        for (std::size_t i = 0; i < snap.cumulative.size(); ++i) {
          const std::string le = i < snap.bounds.size() ? FormatValue(snap.bounds[i]) : "+Inf";
          WriteSeriesName(out, bucket, labels, "le", le);
          out.append(" ").append(std::to_string(snap.cumulative[i])).append("\n");
        }
        WriteSeriesName(out, name + "_sum", labels);
        out.append(" ").append(FormatValue(snap.sum)).append("\n");
        WriteSeriesName(out, name + "_count", labels);
        out.append(" ").append(std::to_string(snap.count)).append("\n");
        continue;
      }
      WriteSeriesName(out, name, labels);
      out += ' ';
      if (const auto* counter = std::get_if<const Counter*>(&source)) {
        out.append(std::to_string((*counter)->Value()));
      } else if (const auto* gauge = std::get_if<const Gauge*>(&source)) {
        out.append(std::to_string((*gauge)->Value()));
      } else if (const auto& read = std::get<Read>(source)) {
        out.append(FormatValue(read()));
      } else {
        // The condition above tests whether the std::function holds a target. Calling an empty one
        // would throw std::bad_function_call, so its series is written as 0.
        out.append("0");
      }
      out += '\n';
    }
  }
  return out;
}

}  // namespace metrics
