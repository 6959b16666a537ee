#include "replay/activities.hpp"

#include <algorithm>
#include <set>

namespace replay {
namespace {

std::string_view Trim(std::string_view s) {
  while (!s.empty() && (s.front() == ' ' || s.front() == '\t' || s.front() == '\r')) {
    s.remove_prefix(1);
  }
  while (!s.empty() && (s.back() == ' ' || s.back() == '\t' || s.back() == '\r')) {
    s.remove_suffix(1);
  }
  return s;
}

void WriteNames(json::Writer& w, const std::vector<std::string>& names) {
  w.BeginArray();
  for (const auto& n : names) w.String(n);
  w.EndArray();
}

}  // namespace

core::Result<std::vector<std::string>> ReadNames(std::string_view text, std::string_view name) {
  using Out = core::Result<std::vector<std::string>>;
  std::vector<std::string> out;
  std::set<std::string_view> seen;
  std::size_t start = 0;
  while (start <= text.size()) {
    std::size_t end = text.find('\n', start);
    if (end == std::string_view::npos) end = text.size();
    const std::string_view line = Trim(text.substr(start, end - start));
    start = end + 1;
    if (line.empty() || seen.contains(line)) continue;
    if (line.size() > kActivityMax) {
      return Out::Fail(std::string(name) + " error: a name over 255 bytes");
    }
    if (std::any_of(line.begin(), line.end(),
                    [](char c) { return static_cast<unsigned char>(c) < 0x20 || c == 0x7F; })) {
      return Out::Fail(std::string(name) + " error: a control character in a name");
    }
    if (out.size() == kMaxActivities) {
      return Out::Fail(std::string(name) + " error: more than 5000 names");
    }
    seen.insert(line);
    out.emplace_back(line);
  }
  return out;
}

ActivitySummary Summarize(const std::vector<dbsql::ActivityRow>& rows,
                          std::optional<std::vector<std::string>> declared,
                          std::int64_t previous_task_id,
                          const std::vector<dbsql::ActivityRow>& previous) {
  ActivitySummary s;
  std::set<std::string> reached;
  for (const auto& row : rows) {
    if (s.devices.empty() || s.devices.back().first != row.device) {
      s.devices.emplace_back(row.device, std::vector<std::string>());
    }
    s.devices.back().second.push_back(row.activity);
    reached.insert(row.activity);
  }
  for (auto& [device, names] : s.devices) std::sort(names.begin(), names.end());
  s.reached.assign(reached.begin(), reached.end());
  if (declared) {
    std::sort(declared->begin(), declared->end());
    declared->erase(std::unique(declared->begin(), declared->end()), declared->end());
    for (const auto& d : *declared) {
      if (!reached.contains(d)) s.not_reached.push_back(d);
    }
    s.declared = std::move(declared);
  }
  s.previous_task_id = previous_task_id;
  std::set<std::string> before;
  for (const auto& row : previous) before.insert(row.activity);
  for (const auto& a : before) {
    if (!reached.contains(a)) s.lost.push_back(a);
  }
  return s;
}

void WriteActivities(json::Writer& w, std::int64_t task_id, const ActivitySummary& s) {
  // Reached activities the manifest does not list (an alias, say) still count as reached.
  const auto count = static_cast<std::int64_t>(s.reached.size());
  w.BeginObject();
  w.Key("task_id").Int(task_id);
  w.Key("reached").Int(count);
  w.Key("declared");
  if (s.declared) {
    w.Int(static_cast<std::int64_t>(s.declared->size()));
  } else {
    w.Null();
  }
  w.Key("summary").String(
      s.declared ? "reached " + std::to_string(count) + " of " + std::to_string(s.declared->size())
                 : "reached " + std::to_string(count) + " (declared activities unknown)");
  w.Key("activities");
  WriteNames(w, s.reached);
  w.Key("devices").BeginArray();
  for (const auto& [device, names] : s.devices) {
    w.BeginObject().Key("device").String(device).Key("activities");
    WriteNames(w, names);
    w.EndObject();
  }
  w.EndArray();
  w.Key("not_reached");
  WriteNames(w, s.not_reached);
  w.Key("previous_task_id").Int(s.previous_task_id);
  w.Key("lost");
  WriteNames(w, s.lost);
  w.EndObject();
}

}  // namespace replay
