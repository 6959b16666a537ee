#pragma once

#include <cstdint>
#include <string>

#include "api/answer.hpp"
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

/// GET /api/monkey/v1/devices: the farm's inventory; the database's text on a failure; an empty
/// inventory while no scan has made the tables.
api::Result<api::Answer> GetDevices(web::Context& c, api::Connection& db);

}  // namespace devices
