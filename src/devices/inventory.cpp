#include "devices/inventory.hpp"

#include <cstddef>
#include <map>
#include <vector>

#include "controllers/general.hpp"
#include "dbsql/db.hpp"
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

void Answer(web::Context& c, std::int64_t code, std::string_view msg, std::string_view data) {
  json::Writer w;
  w.BeginObject().Key("code").Int(code).Key("msg").String(msg).Key("data").Raw(data).EndObject();
  c.JSON(200, w.Take());
}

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

void GetDevices(web::Context& c) {
  const std::int64_t now = sql::NowUnixSeconds();
  auto conn = dbsql::GetConn(dbsql::DSN);
  if (!conn) return Answer(c, 500, controllers::DatabaseFault(c.Path(), conn.error()), "null");
  auto inventory = dbsql::ReadDeviceInventory(*conn);
  dbsql::Close(*conn);
  if (!inventory) {
    if (!dbsql::IsMissingTable(inventory.error())) {
      return Answer(c, 500, controllers::DatabaseFault(c.Path(), inventory.error()), "null");
    }
    inventory = models::DeviceInventory{};
  }
  Answer(c, 200, "success", InventoryJson(*inventory, now));
}

}  // namespace devices
