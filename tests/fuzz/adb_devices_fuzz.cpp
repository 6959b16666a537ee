// The parser of `adb devices -l`: never fails, keeps its bounds, and keeps only plain text.
#include <cstdint>
#include <set>
#include <string>

#include "devices/adb_list.hpp"
#include "tests/fuzz/fuzz_support.hpp"

namespace {

// Bytes from 0x80 up fail whether char is signed or not: they are either negative, so below 0x20,
// or above 0x7e.
bool Plain(const std::string& s) {
  for (const char c : s) {
    if (c < 0x20 || c > 0x7e) return false;
  }
  return true;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  fuzz::HeapMeter meter(size);
  const auto list = devices::ParseAdbDevices(fuzz::AsText(data, size));
  fuzz::Check(list.devices.size() <= devices::kDevicesMax, "more devices than the bound");
  std::set<std::string> serials;
  for (const auto& d : list.devices) {
    fuzz::Check(!d.serial.empty() && d.serial.size() <= devices::kSerialMax, "serial unbounded");
    // These three have only an upper bound and may be empty, unlike the serial and the state.
    fuzz::Check(d.model.size() <= devices::kFieldMax && d.product.size() <= devices::kFieldMax &&
                    d.device.size() <= devices::kFieldMax,
                "field unbounded");
    fuzz::Check(Plain(d.serial) && Plain(d.model) && Plain(d.product) && Plain(d.device),
                "a kept field holds more than printable ASCII");
    fuzz::Check(!d.state.empty() && d.transport_id >= 0, "state or transport id malformed");
    // insert reports false in `second` when the serial is already in the set, so two entries for
    // one device fail here.
    fuzz::Check(serials.insert(d.serial).second, "a serial twice");
  }
  return 0;
}
