#pragma once

#include <cstdint>
#include <string>
#include <vector>

namespace models {

/// One device of the farm's inventory (table `monkey_device`, key host + serial).
struct MonkeyDevice {
  std::string Host;
  std::string Serial;
  std::string State;  ///< adb's state, or "gone" once a scan of its host no longer lists it
  std::string Model;
  std::string Product;
  std::string DeviceName;
  std::int64_t TransportId = 0;
  std::int64_t TaskId = 0;     ///< the task whose runner holds its lease; 0 none, -1 unknown
  std::int64_t HolderPid = 0;  ///< the holding runner's pid, 0 when not held or unknown
  std::int64_t LastSeen = 0;   ///< unix seconds of the last scan that listed it
};

/// One scanning host of the farm (table `monkey_device_host`, key host).
struct MonkeyDeviceHost {
  std::string Host;
  std::string PublicURL;
  std::int64_t ScanSeconds = 0;  ///< the host's scan period
  std::int64_t LastScan = 0;     ///< unix seconds of its last scan that succeeded; 0 none
  std::string LastError;         ///< the last failed scan's text; empty after a success
};

/// What the inventory holds, hosts by name, devices by host then serial.
struct DeviceInventory {
  std::vector<MonkeyDeviceHost> hosts;
  std::vector<MonkeyDevice> devices;
};

}  // namespace models
