/*
 * Supplies a registry with figures about the running process, taken from /proc, sysconf and
 * getrlimit. Most are registered as functions that read their source again at each Write, so
 * figures in one exposition can stem from slightly different moments. The page size and start time
 * are read once, at registration, and captured by value. A stat field that can't be read counts as
 * 0 and doesn't make the Write fail.
 */
#include <dirent.h>
#include <sys/resource.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <iterator>
#include <sstream>
#include <string>
#include <vector>

#include "platform/metrics/metrics.hpp"

namespace metrics {
namespace {

// Reads to the end of the stream without asking for a size, since /proc files report 0. A file
// that can't be opened gives an empty string.
std::string ReadAll(const char* path) {
  std::ifstream in(path);
  return std::string(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
}

// The fields of /proc/self/stat from the state on (field 3), the command name skipped: it may
// hold spaces and parentheses, so the split starts after its last ")".
std::vector<std::string> StatFields() {
  const std::string stat = ReadAll("/proc/self/stat");
  std::vector<std::string> fields;
  // For "7 (a) b) S 1" the last ")" is the one after b, so the fields are "S" and "1".
  const std::size_t close = stat.rfind(')');
  if (close == std::string::npos) return fields;
  std::istringstream rest(stat.substr(close + 1));
  for (std::string f; rest >> f;) fields.push_back(f);
  return fields;
}

// Field `n` (as proc(5) numbers them) as a number; 0 when unreadable.
double StatField(const std::vector<std::string>& fields, std::size_t n) {
  // Field 14 sits at index 11. The test for n < 3 comes first because n - 3 is unsigned and would
  // wrap.
  if (n < 3 || n - 3 >= fields.size()) return 0;
  return std::strtod(fields[n - 3].c_str(), nullptr);
}

double ClockTicks() {
  const long ticks = ::sysconf(_SC_CLK_TCK);
  // sysconf gives -1 on failure; the fallback keeps the divisions by this value valid.
  return ticks > 0 ? static_cast<double>(ticks) : 100.0;
}

double OpenDescriptors() {
  DIR* dir = ::opendir("/proc/self/fd");
  if (dir == nullptr) return 0;
  double n = 0;
  while (const dirent* e = ::readdir(dir)) {
    // Skips "." and "..", leaving one entry per descriptor.
    if (e->d_name[0] != '.') ++n;
  }
  ::closedir(dir);
  return n - 1;  // the listing's own descriptor
}

double StartTime() {
  const std::string stat = ReadAll("/proc/stat");
  // The leading newline matches btime only at the start of a line; the 7 added below skips the
  // whole matched text.
  const std::size_t at = stat.find("\nbtime ");
  if (at == std::string::npos) return 0;
  const double boot = std::strtod(stat.c_str() + at + 7, nullptr);
  // Field 22 counts ticks since boot: with a boot time of 1000 and 250 ticks at 100 per second,
  // the result is 1002.5.
  return boot + StatField(StatFields(), 22) / ClockTicks();
}

}  // namespace

void RegisterProcessMetrics(Registry& registry) {
  constexpr Naming kStandard = Naming::kAsIs;
  const double page = static_cast<double>(::sysconf(_SC_PAGESIZE));
  const double started = StartTime();
  registry.AddCounterFunction(
      {"process_cpu_seconds_total", "Total user and system CPU time spent in seconds.", kStandard},
      [] {
        // One reading serves both fields, so user and system time belong to the same moment.
        const auto f = StatFields();
        return (StatField(f, 14) + StatField(f, 15)) / ClockTicks();
      });
  registry.AddGaugeFunction(
      {"process_resident_memory_bytes", "Resident memory size in bytes.", kStandard},
      [page] { return StatField(StatFields(), 24) * page; });
  registry.AddGaugeFunction(
      {"process_virtual_memory_bytes", "Virtual memory size in bytes.", kStandard},
      [] { return StatField(StatFields(), 23); });
  registry.AddGaugeFunction({"process_open_fds", "Number of open file descriptors.", kStandard},
                            OpenDescriptors);
  registry.AddGaugeFunction(
      {"process_max_fds", "Maximum number of open file descriptors.", kStandard}, [] {
        rlimit limit{};
        // Written as 0.0 because both returns must have the same type for the lambda's result to
        // be deduced.
        if (::getrlimit(RLIMIT_NOFILE, &limit) != 0) return 0.0;
        return static_cast<double>(limit.rlim_cur);
      });
  registry.AddGaugeFunction({"process_threads", "Number of OS threads of the process.", kStandard},
                            [] { return StatField(StatFields(), 20); });
  registry.AddGaugeFunction({"process_start_time_seconds",
                             "Start time of the process since unix epoch in seconds.", kStandard},
                            [started] { return started; });
}

}  // namespace metrics
