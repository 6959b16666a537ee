/*
 * Answers the farm's device inventory as JSON, whole or one page at a time. GetDevices checks the
 * query, reads the rows and passes them to one of two writers, which share WriteHosts and
 * WriteTotals. Availability is worked out at answer time from the stored state, the lease and the
 * age of the host's last scan, so a host that stops scanning turns silent without any write. The
 * whole answer tallies its totals from the devices it lists; a page takes them from grouped
 * counts.
 */
#include "devices/inventory.hpp"

#include <cstddef>
#include <map>
#include <vector>

#include "api/request.hpp"
#include "dbsql/devices.hpp"
#include "platform/json/writer.hpp"
#include "platform/sql/db.hpp"
#include "platform/text/number.hpp"

namespace devices {
namespace {

struct Counts {
  std::int64_t free = 0;
  std::int64_t busy = 0;
  std::int64_t unusable = 0;
  void Add(Availability a) {
    (a == Availability::kFree ? free : a == Availability::kBusy ? busy : unusable) += 1;
  }
};

}  // namespace

bool IsSilent(const models::MonkeyDeviceHost& host, std::int64_t now) {
  // Without a scan time or a period there is no age to measure; the rows WriteHosts makes up for
  // unknown hosts rely on this to read as silent.
  if (host.LastScan <= 0 || host.ScanSeconds <= 0) return true;
  // With a period of 60 s, a scan 180 s old still counts and one 181 s old makes the host silent.
  return now - host.LastScan > kSilentPeriods * host.ScanSeconds;
}

Availability Classify(const models::MonkeyDevice& device, bool host_silent) {
  if (host_silent || device.State != "device") return Availability::kUnusable;
  // A held lock whose file names no task is stored as -1, so the test is for non-zero, not for
  // above zero.
  return device.TaskId != 0 ? Availability::kBusy : Availability::kFree;
}

namespace {

// The hosts with their devices, counted into `totals`; hosts without a row after the others.
void WriteHosts(json::Writer& w, const models::DeviceInventory& inventory, std::int64_t now,
                Counts& totals) {
  // Devices by host, in the read order (host, serial).
  std::map<std::string, std::vector<const models::MonkeyDevice*>> by_host;
  // The pointers lead into `inventory`, which must stay unchanged until the hosts are written.
  for (const auto& d : inventory.devices) by_host[d.Host].push_back(&d);
  // A copy, since hosts known only from their devices are appended below.
  std::vector<models::MonkeyDeviceHost> hosts = inventory.hosts;
  for (const auto& [name, list] : by_host) {
    bool known = false;
    for (const auto& h : hosts) known = known || h.Host == name;
    if (!known) hosts.push_back({name, "", 0, 0, ""});
  }

  w.Key("hosts").BeginArray();
  for (const auto& h : hosts) {
    const bool silent = IsSilent(h, now);
    w.BeginObject();
    w.Key("host").String(h.Host).Key("public_url").String(h.PublicURL);
    w.Key("last_scan").Int(h.LastScan).Key("silent").Bool(silent);
    w.Key("devices").BeginArray();
    // For a host without devices the lookup adds an empty list, so it still gets an empty
    // "devices" array.
    for (const auto* d : by_host[h.Host]) {
      totals.Add(Classify(*d, silent));
      w.BeginObject();
      w.Key("serial").String(d->Serial).Key("model").String(d->Model);
      w.Key("state").String(d->State).Key("task_id").Int(d->TaskId);
      w.Key("last_seen").Int(d->LastSeen);
      w.EndObject();
    }
    w.EndArray().EndObject();
  }
  w.EndArray();
}

void WriteTotals(json::Writer& w, const Counts& totals) {
  w.Key("totals").BeginObject();
  w.Key("free").Int(totals.free).Key("busy").Int(totals.busy).Key("unusable").Int(totals.unusable);
  w.EndObject();
}

}  // namespace

std::string InventoryJson(const models::DeviceInventory& inventory, std::int64_t now) {
  json::Writer w;
  Counts totals;
  w.BeginObject();
  // The hosts come first because writing them fills the tally.
  WriteHosts(w, inventory, now, totals);
  WriteTotals(w, totals);
  w.EndObject();
  return w.Take();
}

std::string DeviceCursor(std::string_view host, std::string_view serial) {
  // The length in front lets a host hold a colon itself: host "a:b" with serial "c" gives
  // "3:a:bc".
  return std::to_string(host.size()) + ":" + std::string(host) + std::string(serial);
}

bool ParseDeviceCursor(std::string_view cursor, std::string& host, std::string& serial) {
  // The first colon ends the length, as digits hold none; "3:a:bc" splits back into "a:b" and "c".
  const std::size_t colon = cursor.find(':');
  if (colon == std::string_view::npos) return false;
  const auto size = text::ParseDecimal(cursor.substr(0, colon));
  const std::string_view rest = cursor.substr(colon + 1);
  // Checked before the cut, so "9:ab" is refused; on failure neither output is touched.
  if (!size || *size < 0 || static_cast<std::uint64_t>(*size) > rest.size()) return false;
  host = std::string(rest.substr(0, static_cast<std::size_t>(*size)));
  serial = std::string(rest.substr(static_cast<std::size_t>(*size)));
  return true;
}

std::string InventoryPageJson(const models::DeviceInventory& page,
                              const std::vector<dbsql::DeviceGroup>& groups, std::int64_t now,
                              std::string_view next_cursor) {
  json::Writer w;
  // WriteHosts needs a tally, but this one covers the page's devices alone and is dropped.
  Counts listed;
  w.BeginObject();
  WriteHosts(w, page, now, listed);
  // The totals are the whole inventory's, as a host's scan left them.
  Counts totals;
  for (const auto& g : groups) {
    // A group whose host has no row stays silent and so unusable, as in WriteHosts.
    bool silent = true;
    for (const auto& h : page.hosts) {
      if (h.Host == g.host) silent = IsSilent(h, now);
    }
    const Availability a = silent || !g.usable ? Availability::kUnusable
                           : g.held            ? Availability::kBusy
                                               : Availability::kFree;
    for (std::int64_t i = 0; i < g.count; ++i) totals.Add(a);
  }
  WriteTotals(w, totals);
  w.Key("next_cursor").String(next_cursor);
  w.EndObject();
  return w.Take();
}

api::Result<api::Answer> GetDevices(web::Context& c, api::Connection& db) {
  const std::int64_t now = sql::NowUnixSeconds();
  const auto limit = api::ReadLimit(c.Query("limit"), kDevicePageMax);
  if (!limit) return api::ApiError::Of(limit.error());
  const auto cursor = c.Query("cursor");
  std::string after_host, after_serial;
  if (cursor && !cursor->empty() && !ParseDeviceCursor(*cursor, after_host, after_serial)) {
    return api::ApiError::Of("cursor error");
  }
  auto conn = db.Open();
  if (!conn) return conn.error();
  // A cursor that is present but empty asks for the first page; with no limit given the page has
  // the maximum size.
  if (*limit || cursor) {
    const std::int64_t size = limit->value_or(kDevicePageMax);
    // One row more than the page tells whether another follows.
    auto page = dbsql::ReadDevicePage(**conn, after_host, after_serial, size + 1);
    // A failed page read passes its error on here, and the counts are not queried.
    auto groups = page ? dbsql::CountDeviceGroups(**conn)
                       : core::Result<std::vector<dbsql::DeviceGroup>>(page.error());
    if (!page || !groups) {
      const core::Error& err = !page ? page.error() : groups.error();
      if (!dbsql::IsMissingTable(err)) return db.Fault(err);
      return api::Answer{InventoryPageJson({}, {}, now, "")};
    }
    std::string next;
    // With a size of 2 and three rows read, the third is cut and the cursor names the second,
    // after which the next page starts.
    if (page->devices.size() > static_cast<std::size_t>(size)) {
      page->devices.resize(static_cast<std::size_t>(size));
      next = DeviceCursor(page->devices.back().Host, page->devices.back().Serial);
    }
    return api::Answer{InventoryPageJson(*page, *groups, now, next)};
  }
  auto inventory = dbsql::ReadDeviceInventory(**conn);
  if (!inventory) {
    if (!dbsql::IsMissingTable(inventory.error())) return db.Fault(inventory.error());
    inventory = models::DeviceInventory{};
  }
  return api::Answer{InventoryJson(*inventory, now)};
}

}  // namespace devices
