// A steady load below saturation for a few minutes (MONKEY_SOAK_MINUTES, default 3; the hour is
// `scripts/reliability.sh soak`): descriptors, threads, resident memory, the pool's size and the
// p99 latency (of the cursor listing and of the rest; the counted listings aside: they count the
// growing table) do not grow after the warm-up
// beyond their noise, and every creation answered code 200 is its row.
#include <gtest/gtest.h>

#include <cstdio>
#include <cstdlib>
#include <iostream>

#include "tests/reliability/harness.hpp"

namespace {

const std::string kBin = MONKEY_SERVICE_BIN;

double EnvDouble(const char* name, double fallback) {
  const char* v = std::getenv(name);
  return v != nullptr && *v != '\0' ? std::atof(v) : fallback;
}

TEST(SoakTest, SteadyLoadGrowsNothing) {
  auto server = support::TestServerFromEnv();
  ASSERT_TRUE(server) << server.error().Text();
  if (!*server) GTEST_SKIP() << "MONKEY_TEST_DB_HOST is not set";
  auto scratch = support::ScratchDb::Create(**server);
  ASSERT_TRUE(scratch) << scratch.error().Text();
  const reliability::Database db{**server, (*scratch)->name()};
  reliability::RaiseFileLimit();
  auto service = reliability::Service::Start(kBin, db);
  ASSERT_TRUE(service) << service.error().Text();

  reliability::SoakOptions options;
  options.minutes = EnvDouble("MONKEY_SOAK_MINUTES", 3);
  const auto r = reliability::RunSoak(**service, db, options);
  reliability::LoadOptions described;
  described.clients = options.clients;
  std::cout << reliability::Describe(described, r.load) << "; " << r.rows_checked
            << " rows checked; " << r.samples.size() << " samples\n";
  for (const auto& t : r.trends) {
    std::printf("trend %s: from %.2f, growth %+.2f (noise %.2f, allowed %.2f)\n", t.name.c_str(),
                t.first, t.growth, t.noise, t.allowed);
  }
  EXPECT_TRUE(r.problems.empty()) << reliability::Joined(r.problems)
                                  << (*service)->Output().substr(0, 2000);
  EXPECT_GT(r.load.created.size(), 0u);
  EXPECT_EQ(r.trends.size(), 7u);
  EXPECT_GT(r.load.per_route.count("recent"), 0u);
  (*service)->Stop();
}

}  // namespace
