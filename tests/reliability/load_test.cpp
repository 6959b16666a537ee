// Many keep-alive clients against the real service and MariaDB: no transport error, no answer
// the routes do not define, every created task a row, every runner started once, and the service
// back near its idle figures afterwards. MONKEY_LOAD_CLIENTS / MONKEY_LOAD_SECONDS lengthen it.
#include <gtest/gtest.h>

#include <cstdlib>
#include <iostream>
#include <set>

#include "tests/reliability/harness.hpp"

namespace {

const std::string kBin = MONKEY_SERVICE_BIN;

int EnvInt(const char* name, int fallback) {
  const char* v = std::getenv(name);
  return v != nullptr && *v != '\0' ? std::atoi(v) : fallback;
}

class LoadTest : public ::testing::Test {
 protected:
  void SetUp() override {
    auto server = support::TestServerFromEnv();
    ASSERT_TRUE(server) << server.error().Text();
    if (!*server) GTEST_SKIP() << "MONKEY_TEST_DB_HOST is not set";
    auto scratch = support::ScratchDb::Create(**server);
    ASSERT_TRUE(scratch) << scratch.error().Text();
    scratch_ = std::move(*scratch);
    db_ = {**server, scratch_->name()};
    ASSERT_FALSE(reliability::RaiseConnectionLimit(db_.server, 4000));
    reliability::RaiseFileLimit();
    auto service = reliability::Service::Start(kBin, db_);
    ASSERT_TRUE(service) << service.error().Text();
    service_ = std::move(*service);
  }

  void TearDown() override {
    if (service_) service_->Stop();
  }

  std::unique_ptr<support::ScratchDb> scratch_;
  reliability::Database db_;
  std::unique_ptr<reliability::Service> service_;
};

TEST_F(LoadTest, MixedLoadLosesNothingAndSettles) {
  reliability::LoadOptions options;
  options.clients = EnvInt("MONKEY_LOAD_CLIENTS", 200);
  options.seconds = EnvInt("MONKEY_LOAD_SECONDS", 5);
  // The service's pool keeps idle threads for a quiet period of a minute: the settle check waits
  // for it (that wait is most of this test's time).
  const auto check = reliability::RunLoadCheck(*service_, db_, options);
  std::cout << reliability::Describe(options, check.report) << "; " << check.rows_checked
            << " rows checked; service idle " << check.idle.fds << " descriptors, "
            << check.idle.threads << " threads, " << check.idle.rss_kib / 1024 << " MiB; after "
            << check.after.fds << ", " << check.after.threads << ", " << check.after.rss_kib / 1024
            << " MiB\n";
  EXPECT_TRUE(check.problems.empty())
      << reliability::Joined(check.problems) << service_->Output().substr(0, 2000);
  EXPECT_GT(check.report.created.size(), 0u);
  for (const char* route : {"create", "status", "list", "root"}) {
    EXPECT_GT(check.report.per_route.count(route), 0u) << route;
  }
  if (!service_->HasRunnerDir()) std::cout << "runner starts not checked: no private /home\n";
}

TEST_F(LoadTest, BurstOfCreationsStartsEveryRunnerOnce) {
  constexpr int kBurst = 500;
  const auto burst = reliability::RunBurst(kBurst);
  EXPECT_TRUE(burst.problems.empty()) << reliability::Joined(burst.problems);
  ASSERT_EQ(burst.ids.size(), static_cast<std::size_t>(kBurst));
  EXPECT_EQ(std::set<std::int64_t>(burst.ids.begin(), burst.ids.end()).size(), burst.ids.size());

  auto rows = scratch_->Query("SELECT COUNT(*) FROM monkey_task");
  ASSERT_TRUE(rows) << rows.error().Text();
  EXPECT_EQ(rows->rows.at(0).at(0).value_or(""), std::to_string(kBurst));

  if (!service_->HasRunnerDir()) GTEST_SKIP() << "no private /home: runner starts not checked";
  const auto once = reliability::CheckRunnerOnce(*service_, burst.ids);
  EXPECT_TRUE(once.empty()) << reliability::Joined(once);
  EXPECT_EQ(service_->Downloads(), static_cast<std::size_t>(kBurst));
  EXPECT_EQ(service_->RunnerTaskIds().size(), static_cast<std::size_t>(kBurst));
}

}  // namespace
