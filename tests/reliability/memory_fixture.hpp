#pragma once

// The service for the memory-per-client suites: no database (these clients never reach one),
// warmed up so that what it builds once is already resident, and a bound on what each hostile or
// slow connection may add to its resident memory.

#include <gtest/gtest.h>

#include <chrono>
#include <iostream>
#include <memory>
#include <string>
#include <thread>

#include "tests/reliability/harness.hpp"
#include "tests/support/http_client.hpp"

namespace reliability {

/// What one connection may add to the service's resident memory: the header limit (1 MiB)
/// twice over for buffer growth, and some room for the allocator.
inline constexpr std::int64_t kPerConnectionKib = 4 * 1024;
/// Resident growth that does not depend on the number of connections (stacks, arenas).
inline constexpr std::int64_t kFixedKib = 16 * 1024;
inline constexpr std::string_view kLargeAsset = "/swagger/swagger-ui-bundle.js";

class MemoryTest : public ::testing::Test {
 protected:
  void SetUp() override {
    RaiseFileLimit();
    support::TestServer nowhere;
    nowhere.host = "127.0.0.1";
    nowhere.port = 1;
    nowhere.user = "root";
    nowhere.password = "unused";
    auto service = Service::Start(MONKEY_SERVICE_BIN, Database{nowhere, "qa"});
    ASSERT_TRUE(service) << service.error().Text();
    service_ = std::move(*service);
    support::Client c(kServicePort);
    auto asset = c.Get(std::string(kLargeAsset));
    ASSERT_TRUE(asset && asset->status == 200);
    asset_ = asset->body;
    ASSERT_TRUE(c.Get("/swagger/doc.json"));
    ASSERT_TRUE(c.Get(std::string(kLargeAsset), {{"Range", "bytes=0-9,20-29"}}));
  }

  void TearDown() override {
    if (service_) service_->Stop();
  }

  std::int64_t Rss() {
    auto s = ReadProcStats(service_->Pid());
    return s ? s->rss_kib : 0;
  }

  /// Waits until the resident size stops growing (two readings 200 ms apart within 256 KiB).
  std::int64_t SteadyRss(int timeout_ms = 5000) {
    std::int64_t last = Rss();
    for (int waited = 0; waited < timeout_ms; waited += 200) {
      std::this_thread::sleep_for(std::chrono::milliseconds(200));
      const std::int64_t now = Rss();
      if (now < last + 256) return now;
      last = now;
    }
    return last;
  }

  /// Checks the growth against the bound for `connections` connections (not in sanitizer builds).
  static void ExpectBounded(std::int64_t grew_kib, int connections, const std::string& what) {
    std::cout << what << ": " << Growth(grew_kib, connections) << "\n";
    if (kSanitized) return;
    EXPECT_LE(grew_kib, connections * kPerConnectionKib + kFixedKib)
        << what << ": " << Growth(grew_kib, connections);
  }

  /// The bound for `connections` connections, with the growth seen, as a failure message.
  static std::string Growth(std::int64_t grew_kib, int connections) {
    return "resident memory grew " + std::to_string(grew_kib / 1024) + " MiB for " +
           std::to_string(connections) + " connections; the bound is " +
           std::to_string((connections * kPerConnectionKib + kFixedKib) / 1024) + " MiB";
  }

  std::unique_ptr<Service> service_;
  std::string asset_;
};

}  // namespace reliability
