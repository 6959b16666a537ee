/*
 * Pins the rules for silence and availability at their edges, then the exact JSON text for a small
 * farm. Fixed clock values are passed in, so the outcome does not depend on when the tests run.
 */
#include "devices/inventory.hpp"

#include <gtest/gtest.h>

#include <string>

namespace {

using models::MonkeyDevice;
using models::MonkeyDeviceHost;

TEST(Inventory, SilenceAndAvailability) {
  const MonkeyDeviceHost h{"h", "", 10, 1000, ""};
  // The limit is three periods of 10 s after the scan at 1000: 1030 is exactly on it and still
  // heard, 1031 is past it.
  EXPECT_FALSE(devices::IsSilent(h, 1030));
  EXPECT_TRUE(devices::IsSilent(h, 1031));
  // A scan time of 0 means none ever, and is silent although only 5 s lie between it and now.
  EXPECT_TRUE(devices::IsSilent({"h", "", 10, 0, ""}, 5));

  struct Case {
    const char* state;
    std::int64_t task;
    bool silent;
    devices::Availability want;
  };
  // Task -1 must count as busy, and a silent host must outweigh both the free and the busy case.
  const Case cases[] = {
      {"device", 0, false, devices::Availability::kFree},
      {"device", 5, false, devices::Availability::kBusy},
      {"device", -1, false, devices::Availability::kBusy},
      {"device", 0, true, devices::Availability::kUnusable},
      {"device", 5, true, devices::Availability::kUnusable},
      {"offline", 0, false, devices::Availability::kUnusable},
      {"unauthorized", 0, false, devices::Availability::kUnusable},
      {"gone", 0, false, devices::Availability::kUnusable},
  };
  for (const Case& c : cases) {
    MonkeyDevice d;
    d.State = c.state;
    d.TaskId = c.task;
    EXPECT_EQ(devices::Classify(d, c.silent), c.want) << c.state << " " << c.task;
  }
}

TEST(Inventory, JsonGroupsByHostAndTotalsAddUp) {
  models::DeviceInventory inv;
  // At time 100, host "a" was scanned just now, while "b" is 50 s old with a limit of 30 s and so
  // silent. The error text of "b" must not show in the answer.
  inv.hosts = {{"a", "http://a:6364", 10, 100, ""}, {"b", "http://b:6364", 10, 50, "adb: x"}};
  MonkeyDevice d1{"a", "s1", "device", "<i>M</i>", "p", "", 0, 0, 0, 100};
  MonkeyDevice d2{"a", "s2", "device", "", "", "", 0, 7, 1, 100};
  MonkeyDevice d3{"b", "s3", "device", "", "", "", 0, 0, 0, 50};
  // Host "c" has no host row, so the answer must make up a silent one for it.
  MonkeyDevice d4{"c", "s4", "offline", "", "", "", 0, 0, 0, 1};
  inv.devices = {d1, d2, d3, d4};
  const std::string json = devices::InventoryJson(inv, 100);
  EXPECT_EQ(json, R"({"hosts":[)"
                  R"({"host":"a","public_url":"http://a:6364","last_scan":100,"silent":false,)"
                  R"("devices":[)"
                  R"({"serial":"s1","model":"\u003ci\u003eM\u003c/i\u003e","state":"device",)"
                  R"("task_id":0,"last_seen":100},)"
                  R"({"serial":"s2","model":"","state":"device","task_id":7,"last_seen":100}]},)"
                  R"({"host":"b","public_url":"http://b:6364","last_scan":50,"silent":true,)"
                  R"("devices":[{"serial":"s3","model":"","state":"device","task_id":0,)"
                  R"("last_seen":50}]},)"
                  R"({"host":"c","public_url":"","last_scan":0,"silent":true,"devices":[)"
                  R"({"serial":"s4","model":"","state":"offline","task_id":0,"last_seen":1}]}],)"
                  R"("totals":{"free":1,"busy":1,"unusable":2}})");
}

}  // namespace
