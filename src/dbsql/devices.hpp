#pragma once

#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "dbsql/db.hpp"
#include "models/monkey_device.hpp"
#include "platform/core/result.hpp"
#include "platform/core/source_location.hpp"

namespace dbsql {

/// The device tables' creation ("CREATE TABLE IF NOT EXISTS"), sent by a host's first scan and
/// never by the start-up migration. Fails with the server's failure.
core::Error EnsureDeviceTables(Conn& conn,
                               core::SourceLocation loc = core::SourceLocation::current());

/// Stores one scan of `host` made at `now` (unix seconds): its host row (last scan = now, no
/// error), every listed device upserted on (host, serial), and the host's devices that the
/// scan did not list set to "gone" with their last sighting kept. One transaction, issued again
/// when the server aborts it (a deadlock, a certification conflict); rows are only written by
/// key, so scans of several hosts at once never read-modify-write each other's rows.
/// The same transaction then deletes the host's rows gone for more than
/// `retention.gone_seconds`, and its oldest gone rows beyond `retention.max_rows` rows in all
/// (the listed devices, at most that many, always stay).
struct DeviceRetention {
  std::int64_t gone_seconds = 7 * 86400;
  std::int64_t max_rows = 1024;
};
core::Error SaveDeviceScan(Conn& conn, const models::MonkeyDeviceHost& host,
                           const std::vector<models::MonkeyDevice>& devices, std::int64_t now,
                           DeviceRetention retention = {},
                           core::SourceLocation loc = core::SourceLocation::current());

/// Records a failed scan of `host`: its error text, the last scan time and devices untouched.
core::Error SaveDeviceScanFailure(Conn& conn, const models::MonkeyDeviceHost& host,
                                  core::SourceLocation loc = core::SourceLocation::current());

/// Reads the whole inventory, each table in its key's order. Fails with the server's failure
/// ("Error 1146: ..." while the tables do not exist).
core::Result<models::DeviceInventory> ReadDeviceInventory(
    Conn& conn, core::SourceLocation loc = core::SourceLocation::current());

/// The hosts (by name) and one page of devices: those after (after_host, after_serial) in
/// (host, serial) order, at most `limit`. Fails as ReadDeviceInventory.
core::Result<models::DeviceInventory> ReadDevicePage(
    Conn& conn, std::string_view after_host, std::string_view after_serial, std::int64_t limit,
    core::SourceLocation loc = core::SourceLocation::current());

/// The number of devices of each (host, state is "device", a lease held) group, from one
/// grouped read: what the totals of a paged inventory need without its rows.
struct DeviceGroup {
  std::string host;
  bool usable = false;
  bool held = false;
  std::int64_t count = 0;
};
core::Result<std::vector<DeviceGroup>> CountDeviceGroups(
    Conn& conn, core::SourceLocation loc = core::SourceLocation::current());

}  // namespace dbsql
