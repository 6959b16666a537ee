#include "devices/adb_list.hpp"

#include <array>
#include <charconv>
#include <unordered_set>

#include "platform/text/ascii.hpp"

namespace devices {
namespace {

// The states adb prints (its connection states); "no permissions" is the one of two words.
constexpr std::array<std::string_view, 13> kStates = {
    "device", "offline",  "unauthorized", "authorizing", "connecting", "bootloader",    "recovery",
    "rescue", "sideload", "host",         "unknown",     "detached",   "no permissions"};

// What separates the words of a line: the C locale's white space but the line end.
constexpr std::string_view kBlanks = " \t\r\v\f";

// The state that starts at words[next] (one or, for "no permissions", two words), advancing
// `next`; empty when the words there are no state.
std::string_view ReadState(const std::vector<std::string_view>& words, std::size_t& next) {
  if (next >= words.size()) return {};
  const std::string_view word = words[next];
  if (word == "no") {
    if (next + 1 < words.size() && words[next + 1] == "permissions") {
      next += 2;
      return "no permissions";
    }
    return {};
  }
  for (std::string_view state : kStates) {
    if (word == state) {
      ++next;
      return state;
    }
  }
  return {};
}

void ReadField(AdbDevice& d, std::string_view token) {
  const std::size_t colon = token.find(':');
  if (colon == std::string_view::npos) return;
  const std::string_view key = token.substr(0, colon);
  const std::string_view value = token.substr(colon + 1);
  if (key == "model") {
    d.model = text::Plain(value, kFieldMax);
  } else if (key == "product") {
    d.product = text::Plain(value, kFieldMax);
  } else if (key == "device") {
    d.device = text::Plain(value, kFieldMax);
  } else if (key == "transport_id") {
    std::int64_t id = 0;
    const auto [end, ec] = std::from_chars(value.data(), value.data() + value.size(), id);
    d.transport_id = ec == std::errc() && end == value.data() + value.size() && id > 0 ? id : 0;
  }
}

}  // namespace

AdbList ParseAdbDevices(std::string_view output) {
  AdbList list;
  std::unordered_set<std::string> seen;
  for (const std::string_view line : text::SplitLines(output)) {
    const std::vector<std::string_view> words = text::Words(line, kBlanks);
    if (words.empty()) continue;
    const std::string_view serial = words[0];
    if (serial == "*") continue;  // "* daemon not running; starting now at tcp:5037"
    if (line.starts_with("List of devices attached")) {
      list.listed = true;
      continue;
    }
    std::size_t next = 1;
    const std::string_view state = ReadState(words, next);
    if (state.empty() || serial.size() > kSerialMax || serial[0] == '*') {
      ++list.ignored_lines;
      continue;
    }
    AdbDevice d;
    d.serial = text::Plain(serial, kSerialMax);
    d.state = std::string(state);
    for (; next < words.size(); ++next) ReadField(d, words[next]);
    if (list.devices.size() >= kDevicesMax || !seen.insert(d.serial).second) continue;
    list.devices.push_back(std::move(d));
  }
  return list;
}

}  // namespace devices
