#pragma once

#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "api/answer.hpp"
#include "dbsql/devices.hpp"
#include "models/monkey_device.hpp"
#include "platform/web/context.hpp"

namespace devices {

/// How many scan periods a host may miss before it counts as silent.
inline constexpr std::int64_t kSilentPeriods = 3;

/// Whether a host counts as silent at `now`: no good scan for more than three of its periods
/// (or none ever).
bool IsSilent(const models::MonkeyDeviceHost& host, std::int64_t now);

/// What a device is good for now.
enum class Availability { kFree, kBusy, kUnusable };

/// Free: state "device", no lease held, host not silent. Busy: state "device", a lease held,
/// host not silent. Unusable: any other state, or a silent host.
Availability Classify(const models::MonkeyDevice& device, bool host_silent);

/// The inventory's answer data: {"hosts":[{"host","public_url","last_scan","silent",
/// "devices":[{"serial","model","state","task_id","last_seen"}]}],"totals":{"free","busy",
/// "unusable"}}, hosts by name and devices by serial. Devices of a host without a host row are
/// listed under a silent host of that name, so that every row is counted once.
std::string InventoryJson(const models::DeviceInventory& inventory, std::int64_t now);

/// A page's place, "<bytes of host>:<host><serial>" of its last device.
std::string DeviceCursor(std::string_view host, std::string_view serial);
/// The host and serial of a DeviceCursor; false when malformed.
bool ParseDeviceCursor(std::string_view cursor, std::string& host, std::string& serial);

/// A page of the inventory: InventoryJson's shape for every host with the page's devices, the
/// totals of the whole inventory from `groups`, and "next_cursor" ("" after the last page).
std::string InventoryPageJson(const models::DeviceInventory& page,
                              const std::vector<dbsql::DeviceGroup>& groups, std::int64_t now,
                              std::string_view next_cursor);

/// The most devices a page of GetDevices gives.
inline constexpr std::int64_t kDevicePageMax = 1000;

/// GET /api/monkey/v1/devices[?limit=L][&cursor=C]: the farm's inventory; with limit or cursor
/// one page of it in (host, serial) order (InventoryPageJson). The database's text on a
/// failure; an empty inventory while no scan has made the tables.
api::Result<api::Answer> GetDevices(web::Context& c, api::Connection& db);

}  // namespace devices
