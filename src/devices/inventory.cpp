#include "devices/inventory.hpp"

#include <cstddef>
#include <map>
#include <vector>

#include "dbsql/devices.hpp"
#include "platform/json/writer.hpp"
#include "platform/sql/db.hpp"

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
  if (host.LastScan <= 0 || host.ScanSeconds <= 0) return true;
  return now - host.LastScan > kSilentPeriods * host.ScanSeconds;
}

Availability Classify(const models::MonkeyDevice& device, bool host_silent) {
  if (host_silent || device.State != "device") return Availability::kUnusable;
  return device.TaskId != 0 ? Availability::kBusy : Availability::kFree;
}

std::string InventoryJson(const models::DeviceInventory& inventory, std::int64_t now) {
  // Devices by host, in the read order (host, serial).
  std::map<std::string, std::vector<const models::MonkeyDevice*>> by_host;
  for (const auto& d : inventory.devices) by_host[d.Host].push_back(&d);
  std::vector<models::MonkeyDeviceHost> hosts = inventory.hosts;
  for (const auto& [name, list] : by_host) {
    bool known = false;
    for (const auto& h : hosts) known = known || h.Host == name;
    if (!known) hosts.push_back({name, "", 0, 0, ""});
  }

  json::Writer w;
  Counts totals;
  w.BeginObject().Key("hosts").BeginArray();
  for (const auto& h : hosts) {
    const bool silent = IsSilent(h, now);
    w.BeginObject();
    w.Key("host").String(h.Host).Key("public_url").String(h.PublicURL);
    w.Key("last_scan").Int(h.LastScan).Key("silent").Bool(silent);
    w.Key("devices").BeginArray();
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
  w.EndArray().Key("totals").BeginObject();
  w.Key("free").Int(totals.free).Key("busy").Int(totals.busy).Key("unusable").Int(totals.unusable);
  w.EndObject().EndObject();
  return w.Take();
}

api::Result<api::Answer> GetDevices(web::Context&, api::Connection& db) {
  const std::int64_t now = sql::NowUnixSeconds();
  auto conn = db.Open();
  if (!conn) return conn.error();
  auto inventory = dbsql::ReadDeviceInventory(**conn);
  if (!inventory) {
    if (!dbsql::IsMissingTable(inventory.error())) return api::ApiError::Of(inventory.error());
    inventory = models::DeviceInventory{};
  }
  return api::Answer{InventoryJson(*inventory, now)};
}

}  // namespace devices
