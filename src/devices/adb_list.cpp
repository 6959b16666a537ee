#include "devices/adb_list.hpp"

#include <array>
#include <charconv>
#include <unordered_set>

namespace devices {
namespace {

// The states adb prints (its connection states); "no permissions" is the one of two words.
constexpr std::array<std::string_view, 13> kStates = {
    "device", "offline",  "unauthorized", "authorizing", "connecting", "bootloader",    "recovery",
    "rescue", "sideload", "host",         "unknown",     "detached",   "no permissions"};

bool IsBlank(char c) { return c == ' ' || c == '\t' || c == '\r' || c == '\v' || c == '\f'; }

// The next blank-separated token of `line` from `pos`, advancing it; empty at the end.
std::string_view NextToken(std::string_view line, std::size_t& pos) {
  while (pos < line.size() && IsBlank(line[pos])) ++pos;
  const std::size_t start = pos;
  while (pos < line.size() && !IsBlank(line[pos])) ++pos;
  return line.substr(start, pos - start);
}

// Printable ASCII kept, everything else '?', at most `max` bytes.
std::string Plain(std::string_view s, std::size_t max) {
  if (s.size() > max) s = s.substr(0, max);
  std::string out(s);
  for (char& c : out) {
    if (c < 0x20 || c > 0x7e) c = '?';
  }
  return out;
}

// The state that starts at `pos` (one or, for "no permissions", two tokens), advancing `pos`;
// empty when the words there are no state.
std::string_view ReadState(std::string_view line, std::size_t& pos) {
  std::size_t after = pos;
  const std::string_view word = NextToken(line, after);
  if (word == "no") {
    std::size_t second = after;
    if (NextToken(line, second) == "permissions") {
      pos = second;
      return "no permissions";
    }
    return {};
  }
  for (std::string_view state : kStates) {
    if (word == state) {
      pos = after;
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
    d.model = Plain(value, kFieldMax);
  } else if (key == "product") {
    d.product = Plain(value, kFieldMax);
  } else if (key == "device") {
    d.device = Plain(value, kFieldMax);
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
  std::size_t start = 0;
  while (start < output.size()) {
    std::size_t end = output.find('\n', start);
    if (end == std::string_view::npos) end = output.size();
    const std::string_view line = output.substr(start, end - start);
    start = end + 1;

    std::size_t pos = 0;
    const std::string_view serial = NextToken(line, pos);
    if (serial.empty()) continue;
    if (serial == "*") continue;  // "* daemon not running; starting now at tcp:5037"
    if (line.starts_with("List of devices attached")) {
      list.listed = true;
      continue;
    }
    const std::string_view state = ReadState(line, pos);
    if (state.empty() || serial.size() > kSerialMax || serial[0] == '*') {
      ++list.ignored_lines;
      continue;
    }
    AdbDevice d;
    d.serial = Plain(serial, kSerialMax);
    d.state = std::string(state);
    for (std::string_view token = NextToken(line, pos); !token.empty();
         token = NextToken(line, pos)) {
      ReadField(d, token);
    }
    if (list.devices.size() >= kDevicesMax || !seen.insert(d.serial).second) continue;
    list.devices.push_back(std::move(d));
  }
  return list;
}

}  // namespace devices
