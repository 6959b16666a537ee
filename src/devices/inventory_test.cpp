#include "devices/inventory.hpp"

#include <gtest/gtest.h>

#include <string>

namespace {

using models::MonkeyDevice;
using models::MonkeyDeviceHost;

TEST(Inventory, SilenceAndAvailability) {
  const MonkeyDeviceHost h{"h", "", 10, 1000, ""};
  EXPECT_FALSE(devices::IsSilent(h, 1030));
  EXPECT_TRUE(devices::IsSilent(h, 1031));
  EXPECT_TRUE(devices::IsSilent({"h", "", 10, 0, ""}, 5));

  struct Case {
    const char* state;
    std::int64_t task;
    bool silent;
    devices::Availability want;
  };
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
  inv.hosts = {{"a", "http://a:6364", 10, 100, ""}, {"b", "http://b:6364", 10, 50, "adb: x"}};
  MonkeyDevice d1{"a", "s1", "device", "<i>M</i>", "p", "", 0, 0, 0, 100};
  MonkeyDevice d2{"a", "s2", "device", "", "", "", 0, 7, 1, 100};
  MonkeyDevice d3{"b", "s3", "device", "", "", "", 0, 0, 0, 50};
  MonkeyDevice d4{"c", "s4", "offline", "", "", "", 0, 0, 0, 1};
  inv.devices = {d1, d2, d3, d4};
  const std::string json = devices::InventoryJson(inv, 100);
  EXPECT_EQ(json,
            R"({"now":100,"hosts":[)"
            R"({"host":"a","public_url":"http://a:6364","scan_seconds":10,"last_scan":100,)"
            R"("silent":false,"last_error":"","free":1,"busy":1,"unusable":0,"devices":[)"
            R"({"serial":"s1","model":"\u003ci\u003eM\u003c/i\u003e","product":"p",)"
            R"("state":"device","task_id":0,"last_seen":100,"availability":"free"},)"
            R"({"serial":"s2","model":"","product":"","state":"device","task_id":7,)"
            R"("last_seen":100,"availability":"busy"}]},)"
            R"({"host":"b","public_url":"http://b:6364","scan_seconds":10,"last_scan":50,)"
            R"("silent":true,"last_error":"adb: x","free":0,"busy":0,"unusable":1,"devices":[)"
            R"({"serial":"s3","model":"","product":"","state":"device","task_id":0,)"
            R"("last_seen":50,"availability":"unusable"}]},)"
            R"({"host":"c","public_url":"","scan_seconds":0,"last_scan":0,"silent":true,)"
            R"("last_error":"","free":0,"busy":0,"unusable":1,"devices":[)"
            R"({"serial":"s4","model":"","product":"","state":"offline","task_id":0,)"
            R"("last_seen":1,"availability":"unusable"}]}],)"
            R"("totals":{"devices":4,"free":1,"busy":1,"unusable":2}})");
}

}  // namespace
