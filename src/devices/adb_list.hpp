#pragma once

#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

namespace devices {

/// The longest serial a device line may have; a longer one makes the line garbage, since a cut
/// serial would name another device.
inline constexpr std::size_t kSerialMax = 128;
/// The longest model, product or device name kept; longer ones are cut there.
inline constexpr std::size_t kFieldMax = 128;
/// The most devices kept from one listing; later lines are ignored.
inline constexpr std::size_t kDevicesMax = 512;

/// One device line of `adb devices -l`.
struct AdbDevice {
  std::string serial;
  std::string state;  ///< "device", "offline", "unauthorized", "no permissions", ...
  std::string model;
  std::string product;
  std::string device;
  std::int64_t transport_id = 0;  ///< 0 when absent or not a number

  bool operator==(const AdbDevice&) const = default;
};

/// What one listing says.
struct AdbList {
  /// True when the "List of devices attached" header was seen: only then is an empty list a
  /// host without devices rather than a broken answer.
  bool listed = false;
  std::vector<AdbDevice> devices;  ///< in adb's order, each serial once
  std::size_t ignored_lines = 0;   ///< non-empty lines that were neither banner nor device
};

/// Reads the output of `adb devices -l`. The daemon's start-up lines ("* daemon ...") and the
/// header are recognised; a line counts as a device only with a known state after its serial.
/// Every byte kept outside printable ASCII becomes '?', and fields are bounded (kSerialMax,
/// kFieldMax, kDevicesMax), so that what is stored and shown is plain, short text. Never fails.
AdbList ParseAdbDevices(std::string_view output);

}  // namespace devices
