// monkey-load: runs the real service against the MariaDB named by MONKEY_TEST_DB_* (a scratch
// database of its own) and prints load figures; exits 1 when a check fails.
//
//   monkey-load load [--clients N] [--seconds S]   mixed keep-alive load, nothing lost
//   monkey-load burst [--count N]                  N creations at once, every runner once
//   monkey-load idle [--connections N]             N idle keep-alive connections
//   monkey-load figures                            idle 10,000 and load 200 x 20 s
//   monkey-load soak [--minutes M] [--rate R] [--clients N] [--csv FILE]
//                                                  steady load (default 60 min, 100 requests/s
//                                                  from 20 clients), figures sampled every 10 s
#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <iostream>
#include <string>

#include "tests/reliability/harness.hpp"

namespace {

// The path is fixed when the program is compiled; no flag read here changes it.
const std::string kBin = MONKEY_SERVICE_BIN;

// A run reads just the fields it needs, but Parse checks the numbers of all of them. `clients`
// also sizes the connection limit that main asks for, whichever run is chosen.
struct Args {
  std::string what;
  int clients = 200;
  double seconds = 20;
  int count = 500;
  int connections = 10000;
  double minutes = 60;
  double rate = 100;
  std::string csv;
};

// Reads the run's name, then flags as pairs of name and value. The run's name is not checked here;
// main refuses an unknown one.
bool Parse(int argc, char** argv, Args& a) {
  if (argc < 2) return false;
  a.what = argv[1];
  // Needed because "--clients 200" leaves the same value as the default, and soak must tell a
  // given 200 from an absent one.
  bool has_clients = false;
  for (int i = 2; i + 1 < argc; i += 2) {
    const std::string flag = argv[i];
    const char* v = argv[i + 1];
    if (flag == "--clients") {
      // std::atoi gives 0 for text that is no number, so "--clients abc" is refused by the range
      // check at the end.
      a.clients = std::atoi(v);
      has_clients = true;
    } else if (flag == "--seconds") {
      a.seconds = std::atof(v);
    } else if (flag == "--count") {
      a.count = std::atoi(v);
    } else if (flag == "--connections") {
      a.connections = std::atoi(v);
    } else if (flag == "--minutes") {
      a.minutes = std::atof(v);
    } else if (flag == "--rate") {
      a.rate = std::atof(v);
    } else if (flag == "--csv") {
      a.csv = v;
    } else {
      return false;
    }
  }
  if (a.what == "soak" && !has_clients) a.clients = 20;
  // The loop stops before a flag without a value, so the even count is what refuses it: "load
  // --clients" makes argc 3, "load --clients 50" makes it 4. A zero or negative number fails every
  // run, even one that does not use it.
  return (argc % 2) == 0 && a.clients > 0 && a.seconds > 0 && a.count > 0 && a.connections > 0 &&
         a.minutes > 0 && a.rate > 0;
}

void PrintProblems(const std::vector<std::string>& problems) {
  for (const auto& p : problems) std::cout << "  FAIL " << p << "\n";
}

// The resident size arrives in KiB and is shown in MiB: 2560 becomes "2.5 MiB".
std::string Stats(const reliability::ProcStats& s) {
  char line[160];
  std::snprintf(line, sizeof line, "%d descriptors, %d threads, RSS %.1f MiB", s.fds, s.threads,
                static_cast<double>(s.rss_kib) / 1024);
  return line;
}

// The figures are printed whether or not the check passed; only r.problems decides the result.
bool Idle(reliability::Service& service, int connections) {
  const auto r = reliability::RunIdle(service, connections);
  std::cout << "== idle: " << connections << " keep-alive connections\n"
            << "  before: " << Stats(r.before) << "\n  open:   " << Stats(r.open)
            << "\n  after:  " << Stats(r.after) << "\n";
  // The growth is shared out over the connections: from 20480 to 120480 KiB with 10000 of them
  // prints 10.0. The test keeps the divisor from being zero.
  if (connections > 0) {
    std::printf("  %.1f KiB resident per connection\n",
                static_cast<double>(r.open.rss_kib - r.before.rss_kib) / connections);
  }
  PrintProblems(r.problems);
  return r.problems.empty();
}

bool Load(reliability::Service& service, const reliability::Database& db, int clients,
          double seconds) {
  reliability::LoadOptions options;
  options.clients = clients;
  options.seconds = seconds;
  const auto check = reliability::RunLoadCheck(service, db, options);
  const auto& r = check.report;
  std::cout << "== mixed load (create " << options.mix.create << " : status " << options.mix.status
            << " : list " << options.mix.list << " : GET / " << options.mix.root << ")\n  "
            << reliability::Describe(options, r) << "\n  per route:";
  for (const auto& [route, n] : r.per_route) std::cout << " " << route << " " << n;
  std::cout << "\n  rows checked: " << check.rows_checked << "\n  idle:  " << Stats(check.idle)
            << "\n  after: " << Stats(check.after) << "\n";
  if (!service.HasRunnerDir()) std::cout << "  runner starts not checked: no private /home\n";
  PrintProblems(check.problems);
  return check.problems.empty();
}

bool Burst(reliability::Service& service, int count) {
  const auto b = reliability::RunBurst(count);
  std::cout << "== burst: " << count << " creations at once: " << b.ids.size()
            << " answered code 200\n";
  // A copy, because the checks below add their own findings to those of RunBurst.
  auto problems = b.problems;
  if (b.ids.size() != static_cast<std::size_t>(count)) problems.push_back("not all answered");
  if (service.HasRunnerDir()) {
    for (auto& p : reliability::CheckRunnerOnce(service, b.ids)) problems.push_back(p);
    std::cout << "  runners started: " << service.RunnerTaskIds().size() << "\n";
  }
  PrintProblems(problems);
  return problems.empty();
}

bool Soak(reliability::Service& service, const reliability::Database& db, const Args& args) {
  reliability::SoakOptions options;
  options.minutes = args.minutes;
  options.rate = args.rate;
  options.clients = args.clients;
  // The heading is flushed because RunSoak returns only when the run is over, an hour by default.
  std::cout << "== soak: " << options.minutes << " min at " << options.rate << " requests/s from "
            << options.clients << " clients, figures every " << options.sample_seconds << " s\n"
            << std::flush;
  const auto r = reliability::RunSoak(service, db, options);
  reliability::LoadOptions described;
  described.clients = options.clients;
  std::cout << "  " << reliability::Describe(described, r.load) << "\n  per route:";
  for (const auto& [route, n] : r.load.per_route) std::cout << " " << route << " " << n;
  std::cout << "\n  rows checked: " << r.rows_checked << "; " << r.samples.size() << " samples\n";
  // front() and back() are undefined on an empty vector, so a run without samples skips these
  // lines.
  if (!r.samples.empty()) {
    std::cout << "  first sample: " << Stats(r.samples.front().stats) << ", pool "
              << r.samples.front().pool << "\n  last sample:  " << Stats(r.samples.back().stats)
              << ", pool " << r.samples.back().pool << "\n";
  }
  // A trend that was not checked says so even if its `ok` is false. These words are for the
  // reader; the return value rests on r.problems.
  for (const auto& t : r.trends) {
    std::printf(
        "  trend %-8s from %.2f, growth %+.2f over the run after the warm-up (noise %.2f, "
        "allowed %.2f) %s\n",
        t.name.c_str(), t.first, t.growth, t.noise, t.allowed,
        !t.checked ? "not checked"
        : t.ok     ? "ok"
                   : "GROWS");
  }
  std::fflush(stdout);
  if (!args.csv.empty()) {
    // The temporary stream closes at the end of this statement, so the file is closed before its
    // name is printed.
    std::ofstream(args.csv) << reliability::SoakCsv(r);
    std::cout << "  samples in " << args.csv << "\n";
  }
  PrintProblems(r.problems);
  return r.problems.empty();
}

}  // namespace

// Exit code 0 means the checks passed, 1 that they failed or that the scratch database or the
// service could not be set up, 2 that the arguments or the database settings were wrong.
int main(int argc, char** argv) {
  Args args;
  if (!Parse(argc, argv, args)) {
    std::cerr << "usage: monkey-load load [--clients N] [--seconds S] | burst [--count N] |\n"
                 "       idle [--connections N] | figures |\n"
                 "       soak [--minutes M] [--rate R] [--clients N] [--csv FILE]\n";
    return 2;
  }
  auto server = support::TestServerFromEnv();
  // There are two layers, a result and the optional value inside it. The outer one is tested first
  // because the inner one can only be read through it.
  if (!server || !*server) {
    std::cerr << "monkey-load: set MONKEY_TEST_DB_HOST, _PORT, _USER and _PASSWORD_FILE\n";
    return 2;
  }
  // Declared before the service and so destroyed after it: the database handle outlives the
  // process that uses the database.
  auto scratch = support::ScratchDb::Create(**server);
  if (!scratch) {
    std::cerr << "monkey-load: " << scratch.error().Text() << "\n";
    return 1;
  }
  const reliability::Database db{**server, (*scratch)->name()};
  reliability::RaiseFileLimit();
  // 200 clients ask for 4000 connections, 2000 clients for 6000. An error is only printed, and the
  // run goes on.
  if (auto err = reliability::RaiseConnectionLimit(db.server, std::max(4000, 3 * args.clients))) {
    std::cerr << "monkey-load: " << err.Text() << "\n";
  }
  auto service = reliability::Service::Start(kBin, db);
  if (!service) {
    std::cerr << "monkey-load: " << service.error().Text() << "\n";
    return 1;
  }
  bool ok = true;
  if (args.what == "load") {
    ok = Load(**service, db, args.clients, args.seconds);
  } else if (args.what == "burst") {
    ok = Burst(**service, args.count);
  } else if (args.what == "idle") {
    ok = Idle(**service, args.connections);
  } else if (args.what == "soak") {
    ok = Soak(**service, db, args);
  } else if (args.what == "figures") {
    ok = Idle(**service, 10000);
    // Load stands left of && so that it runs even after a failed Idle; "ok && Load(...)" would
    // skip it.
    ok = Load(**service, db, 200, 20) && ok;
  } else {
    std::cerr << "monkey-load: unknown run " << args.what << "\n";
    return 2;
  }
  std::cout << (ok ? "PASS" : "FAIL") << "\n";
  return ok ? 0 : 1;
}
