/*
 * Feeds ParseAdbDevices sample listings and compares the whole result: the header flag, the
 * devices in order and the count of ignored lines. The table covers ordinary output, daemon
 * chatter, garbage and text that must be cut or replaced. A separate test goes past the bound on
 * devices, which would be unwieldy as a table row.
 */
#include "devices/adb_list.hpp"

#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace {

using devices::AdbDevice;
using devices::ParseAdbDevices;

TEST(ParseAdbDevices, Table) {
  struct Case {
    const char* name;
    std::string output;
    bool listed;
    std::vector<AdbDevice> devices;
    std::size_t ignored;
  };
  // Far longer than kFieldMax, so the kept model must be its first 128 bytes. In its row it
  // follows a shorter model field, which also pins that the last of two equal keys wins.
  const std::string long_model(5000, 'M');
  const Case cases[] = {
      {"no device", "List of devices attached\n\n", true, {}, 0},
      {"nothing at all", "", false, {}, 0},
      {"daemon starting",
       "* daemon not running; starting now at tcp:5037\n* daemon started successfully\n"
       "List of devices attached\nemulator-5554\tdevice\n\n",
       true,
       {{"emulator-5554", "device", "", "", "", 0}},
       0},
      {"fields of -l",
       "List of devices attached\n"
       "R58M12345         device usb:1-1 product:beyond1ltexx model:SM_G973F device:beyond1 "
       "transport_id:7\r\n",
       true,
       {{"R58M12345", "device", "SM_G973F", "beyond1ltexx", "beyond1", 7}},
       0},
      {"states",
       "List of devices attached\n"
       "A offline transport_id:1\n"
       "B unauthorized usb:1-2 transport_id:2\n"
       "C no permissions (user in plugdev group; are your udev rules wrong?); see "
       "[http://developer.android.com/tools/device.html] usb:1-3 transport_id:3\n"
       "192.168.1.5:5555 recovery product:p model:m device:d transport_id:x\n",
       true,
       {{"A", "offline", "", "", "", 1},
        {"B", "unauthorized", "", "", "", 2},
        {"C", "no permissions", "", "", "", 3},
        {"192.168.1.5:5555", "recovery", "m", "p", "d", 0}},
       0},
      {"garbage lines",
       "adb server version (41) doesn't match this client (39); killing...\n"
       "List of devices attached\n"
       "X lost\n"
       "just-one-word\n"
       "* failed to start daemon\n"
       "error: cannot connect to daemon\n"
       "Y device\n",
       true,
       {{"Y", "device", "", "", "", 0}},
       4},
      {"hostile text is plain and bounded",
       "List of devices attached\n"
       "<b>x</b> device model:<script>alert(1)</script> product:\xff\x01\xc3\xa9 model:" +
           long_model + "\n" + std::string(devices::kSerialMax + 1, 'S') + " device\n",
       true,
       {{"<b>x</b>", "device", long_model.substr(0, devices::kFieldMax), "????", "", 0}},
       1},
      {"a serial once",
       "List of devices attached\nZ device\nZ offline\n",
       true,
       {{"Z", "device", "", "", "", 0}},
       0},
  };
  // In the garbage row four lines count as ignored: the version message, "X lost", "just-one-word"
  // and the "error:" line. The "* failed" line is skipped without counting, because its first
  // token is a lone star.
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const auto got = ParseAdbDevices(c.output);
    EXPECT_EQ(got.listed, c.listed);
    EXPECT_EQ(got.ignored_lines, c.ignored);
    // Must stop the test on a mismatch, since the loop below indexes both vectors by the expected
    // size.
    ASSERT_EQ(got.devices.size(), c.devices.size());
    for (std::size_t i = 0; i < c.devices.size(); ++i) {
      // Equality covers the product, device and transport id too, which the message leaves out.
      EXPECT_EQ(got.devices[i], c.devices[i])
          << i << ": " << got.devices[i].serial << " " << got.devices[i].state << " "
          << got.devices[i].model.substr(0, 40);
    }
  }
}

TEST(ParseAdbDevices, KeepsAtMostTheBoundOfDevices) {
  std::string out = "List of devices attached\n";
  // Offers 522 different serials, so the bound drops the last ten and not the check for
  // duplicates.
  for (std::size_t i = 0; i < devices::kDevicesMax + 10; ++i) {
    out += "s" + std::to_string(i) + " device\n";
  }
  EXPECT_EQ(ParseAdbDevices(out).devices.size(), devices::kDevicesMax);
}

}  // namespace
