/*
 * Stores what each host's device scans found and reads it back as an inventory, in pages or as
 * counts. A successful scan is one transaction: the host's row and the devices found are written
 * with a fresh mark, the host's rows without that mark turn gone, and old or surplus gone rows are
 * deleted. A failed scan touches the host's row only, so its devices stay as last seen. The tables
 * must have been created first, since the other functions do not create them. Readers pick cells
 * by position, so the column order of each SELECT and the code filling the structs must change
 * together.
 */
#include "dbsql/devices.hpp"

#include <algorithm>
#include <array>
#include <charconv>
#include <chrono>
#include <string>

#include "platform/sql/record.hpp"

namespace dbsql {
namespace {

using models::MonkeyDevice;
using models::MonkeyDeviceHost;

// IF NOT EXISTS leaves an existing table as it is, so a column changed here does not reach a
// database that already has the table. At 4 bytes a character the key takes up to 764 bytes,
// within the 767 that InnoDB's older row formats allow for a key column.
constexpr std::string_view kCreateHosts =
    "CREATE TABLE IF NOT EXISTS `monkey_device_host` ("
    "`host` varchar(191) NOT NULL, "
    "`public_url` varchar(1024) NOT NULL DEFAULT '', "
    "`scan_seconds` bigint NOT NULL DEFAULT 0, "
    "`last_scan` bigint NOT NULL DEFAULT 0, "
    "`last_error` varchar(1024) NOT NULL DEFAULT '', "
    "PRIMARY KEY (`host`)) ENGINE=InnoDB DEFAULT CHARSET=utf8mb4";

// The key pairs host with serial, so the same serial on two hosts is two rows, and a scan of one
// host cannot overwrite the other's.
constexpr std::string_view kCreateDevices =
    "CREATE TABLE IF NOT EXISTS `monkey_device` ("
    "`host` varchar(191) NOT NULL, "
    "`serial` varchar(128) NOT NULL, "
    "`state` varchar(32) NOT NULL, "
    "`model` varchar(128) NOT NULL DEFAULT '', "
    "`product` varchar(128) NOT NULL DEFAULT '', "
    "`device` varchar(128) NOT NULL DEFAULT '', "
    "`transport_id` bigint NOT NULL DEFAULT 0, "
    "`task_id` bigint NOT NULL DEFAULT 0, "
    "`holder_pid` bigint NOT NULL DEFAULT 0, "
    "`last_seen` bigint NOT NULL DEFAULT 0, "
    "`scan_mark` bigint NOT NULL DEFAULT 0, "
    "PRIMARY KEY (`host`, `serial`)) ENGINE=InnoDB DEFAULT CHARSET=utf8mb4";

constexpr std::string_view kUpsertHost =
    "INSERT INTO `monkey_device_host` (`host`, `public_url`, `scan_seconds`, `last_scan`, "
    "`last_error`) VALUES (?, ?, ?, ?, ?) ON DUPLICATE KEY UPDATE "
    "`public_url` = VALUES(`public_url`), `scan_seconds` = VALUES(`scan_seconds`), "
    "`last_scan` = VALUES(`last_scan`), `last_error` = VALUES(`last_error`)";

// `last_scan` is missing from the update list, so a known host keeps the time of its last
// successful scan; a host whose first scan fails starts with 0.
constexpr std::string_view kUpsertHostFailure =
    "INSERT INTO `monkey_device_host` (`host`, `public_url`, `scan_seconds`, `last_scan`, "
    "`last_error`) VALUES (?, ?, ?, 0, ?) ON DUPLICATE KEY UPDATE "
    "`public_url` = VALUES(`public_url`), `scan_seconds` = VALUES(`scan_seconds`), "
    "`last_error` = VALUES(`last_error`)";

constexpr std::string_view kUpsertDevicesHead =
    "INSERT INTO `monkey_device` (`host`, `serial`, `state`, `model`, `product`, `device`, "
    "`transport_id`, `task_id`, `holder_pid`, `last_seen`, `scan_mark`) VALUES ";
// One device's eleven placeholders, in the column order of the head above. A new column needs a
// change in the head, here, in the tail and in the values SaveDeviceScan appends.
constexpr std::string_view kUpsertDevicesRow = "(?, ?, ?, ?, ?, ?, ?, ?, ?, ?, ?)";
constexpr std::string_view kUpsertDevicesTail =
    " ON DUPLICATE KEY UPDATE `state` = VALUES(`state`), `model` = VALUES(`model`), "
    "`product` = VALUES(`product`), `device` = VALUES(`device`), "
    "`transport_id` = VALUES(`transport_id`), `task_id` = VALUES(`task_id`), "
    "`holder_pid` = VALUES(`holder_pid`), `last_seen` = VALUES(`last_seen`), "
    "`scan_mark` = VALUES(`scan_mark`)";

// `last_seen` is left alone, so a gone row's age counts from when the device was last found.
// Clearing the task and holder keeps a gone device from counting as occupied in the device groups.
constexpr std::string_view kMarkGone =
    "UPDATE `monkey_device` SET `state` = 'gone', `task_id` = 0, `holder_pid` = 0 "
    "WHERE `host` = ? AND `scan_mark` <> ? AND `state` <> 'gone'";

// Gone rows of the host last seen before a time.
constexpr std::string_view kDeleteOldGone =
    "DELETE FROM `monkey_device` WHERE `host` = ? AND `state` = 'gone' AND `last_seen` < ?";

// The host's gone rows beyond the newest few, so that serials that come and go cannot grow
// its rows without bound.
constexpr std::string_view kDeleteExcessGone =
    "DELETE FROM `monkey_device` WHERE `host` = ? AND `state` = 'gone' AND `serial` IN ("
    "SELECT `serial` FROM (SELECT `serial`, ROW_NUMBER() OVER (ORDER BY `last_seen` DESC, "
    "`serial`) AS `n` FROM `monkey_device` WHERE `host` = ? AND `state` = 'gone') g "
    "WHERE g.`n` > ?)";

constexpr std::string_view kReadHosts =
    "SELECT `host`, `public_url`, `scan_seconds`, `last_scan`, `last_error` "
    "FROM `monkey_device_host` ORDER BY `host`";
constexpr std::string_view kReadDevices =
    "SELECT `host`, `serial`, `state`, `model`, `product`, `device`, `transport_id`, "
    "`task_id`, `holder_pid`, `last_seen` FROM `monkey_device` ORDER BY `host`, `serial`";

// Continues after a (host, serial) pair in key order: after ("h1", "s5") come the serials of h1
// above "s5", then those of the following hosts. Rows added or deleted between pages do not shift
// the position, as they would with an offset.
constexpr std::string_view kReadDevicePage =
    "SELECT `host`, `serial`, `state`, `model`, `product`, `device`, `transport_id`, "
    "`task_id`, `holder_pid`, `last_seen` FROM `monkey_device` WHERE `host` > ? OR "
    "(`host` = ? AND `serial` > ?) ORDER BY `host`, `serial` LIMIT ?";
// Both comparisons yield 0 or 1, so a host gives at most four groups. Every state other than
// 'device', gone included, falls on the 0 side.
constexpr std::string_view kCountGroups =
    "SELECT `host`, `state` = 'device', `task_id` <> 0, COUNT(*) FROM `monkey_device` "
    "GROUP BY `host`, `state` = 'device', `task_id` <> 0";

// A NULL cell and an index past the row's end both read as an empty string.
std::string Text(const sql::Row& row, std::size_t i) {
  return i < row.size() && row[i] ? *row[i] : std::string();
}

// Text that does not start with a number, or is out of range, reads as 0, the same as a stored 0.
std::int64_t Number(const sql::Row& row, std::size_t i) {
  const std::string text = Text(row, i);
  std::int64_t n = 0;
  std::from_chars(text.data(), text.data() + text.size(), n);
  return n;
}

}  // namespace

core::Error EnsureDeviceTables(Conn& conn, core::SourceLocation loc) {
  if (!conn) return ClosedError();
  for (std::string_view text : {kCreateHosts, kCreateDevices}) {
    // Stops at the first failure, which may leave the hosts table without the devices table;
    // calling again is harmless and creates the rest.
    if (auto r = conn.db()->Exec(text, {}, loc); !r) return r.error();
  }
  return {};
}

core::Error SaveDeviceScan(Conn& conn, const MonkeyDeviceHost& host,
                           const std::vector<MonkeyDevice>& devices, std::int64_t now,
                           DeviceRetention retention, core::SourceLocation loc) {
  if (!conn) return ClosedError();
  std::vector<sql::Statement> statements;
  // Stores `now` and an empty error whatever host.LastScan and host.LastError hold, so a success
  // clears the message of an earlier failure.
  statements.push_back({std::string(kUpsertHost),
                        {host.Host, host.PublicURL, host.ScanSeconds, now, std::string()}});
  // The scan's mark tells the rows it wrote from the rest of its host's rows: unique per scan
  // of one host, since one host's scans follow one another.
  const std::int64_t mark = std::chrono::duration_cast<std::chrono::milliseconds>(
                                std::chrono::system_clock::now().time_since_epoch())
                                .count();
  // An INSERT without rows would be a syntax error. With no devices found, the mark step below
  // turns all of the host's remaining rows gone.
  if (!devices.empty()) {
    sql::Statement upsert{std::string(kUpsertDevicesHead), {}};
    for (std::size_t i = 0; i < devices.size(); ++i) {
      const MonkeyDevice& d = devices[i];
      if (i > 0) upsert.text += ", ";
      upsert.text += kUpsertDevicesRow;
      // The values follow the placeholders of each row, so two devices bind 22 values. A serial
      // listed twice ends with the values of its later entry.
      upsert.values.insert(upsert.values.end(),
                           {host.Host, d.Serial, d.State, d.Model, d.Product, d.DeviceName,
                            d.TransportId, d.TaskId, d.HolderPid, now, mark});
    }
    upsert.text += kUpsertDevicesTail;
    statements.push_back(std::move(upsert));
  }
  // Follows the upsert, which has given the devices found the new mark; before it, every row of
  // the host would still match as gone.
  statements.push_back({std::string(kMarkGone), {host.Host, mark}});
  // With `now` at 10000 and gone_seconds at 3600, gone rows last seen before 6400 are deleted,
  // including ones the previous statement has just marked.
  statements.push_back({std::string(kDeleteOldGone), {host.Host, now - retention.gone_seconds}});
  // Gone rows may use only the room the found devices leave: max_rows 100 with 30 devices keeps
  // 70, and with 120 devices keeps none. Rows in other states are not deleted, so the found
  // devices may exceed max_rows.
  const std::int64_t gone_kept =
      std::max<std::int64_t>(0, retention.max_rows - static_cast<std::int64_t>(devices.size()));
  // The host is bound twice, for the outer DELETE and for the subquery that ranks its gone rows.
  statements.push_back({std::string(kDeleteExcessGone), {host.Host, host.Host, gone_kept}});
  return sql::ExecAllInTransaction(*conn.db(), statements, loc);
}

core::Error SaveDeviceScanFailure(Conn& conn, const MonkeyDeviceHost& host,
                                  core::SourceLocation loc) {
  if (!conn) return ClosedError();
  const sql::Statement s{std::string(kUpsertHostFailure),
                         {host.Host, host.PublicURL, host.ScanSeconds, host.LastError}};
  auto r = sql::ExecInTransaction(*conn.db(), s, loc);
  return r ? core::Error() : r.error();
}

namespace {

core::Error ReadHosts(Conn& conn, models::DeviceInventory& inv, const core::SourceLocation& loc) {
  auto hosts = conn.db()->Query(kReadHosts, {}, sql::RowCount::kCounted, loc);
  if (!hosts) return hosts.error();
  for (const sql::Row& row : hosts->rows) {
    inv.hosts.push_back({Text(row, 0), Text(row, 1), Number(row, 2), Number(row, 3), Text(row, 4)});
  }
  return {};
}

void AddDevices(const sql::ResultSet& rs, models::DeviceInventory& inv) {
  for (const sql::Row& row : rs.rows) {
    inv.devices.push_back({Text(row, 0), Text(row, 1), Text(row, 2), Text(row, 3), Text(row, 4),
                           Text(row, 5), Number(row, 6), Number(row, 7), Number(row, 8),
                           Number(row, 9)});
  }
}

}  // namespace

// Only devices are paged; each page carries the full host list, so hosts without devices appear
// too. The next page starts from the host and serial of the last device returned.
core::Result<models::DeviceInventory> ReadDevicePage(Conn& conn, std::string_view after_host,
                                                     std::string_view after_serial,
                                                     std::int64_t limit, core::SourceLocation loc) {
  if (!conn) return ClosedError();
  models::DeviceInventory inv;
  if (auto err = ReadHosts(conn, inv, loc)) return err;
  const std::array<sql::Value, 4> key{std::string(after_host), std::string(after_host),
                                      std::string(after_serial), limit};
  auto devices = conn.db()->Query(kReadDevicePage, key, sql::RowCount::kCounted, loc);
  if (!devices) return devices.error();
  AddDevices(*devices, inv);
  return inv;
}

core::Result<std::vector<DeviceGroup>> CountDeviceGroups(Conn& conn, core::SourceLocation loc) {
  if (!conn) return ClosedError();
  auto rs = conn.db()->Query(kCountGroups, {}, sql::RowCount::kCounted, loc);
  if (!rs) return rs.error();
  std::vector<DeviceGroup> groups;
  for (const sql::Row& row : rs->rows) {
    // A row of "h1", 1, 0, 7 means that seven devices of h1 are in state 'device' and have no
    // task.
    groups.push_back({Text(row, 0), Number(row, 1) != 0, Number(row, 2) != 0, Number(row, 3)});
  }
  return groups;
}

// Hosts and devices come from two separate statements, so a scan stored between them shows in the
// devices but not yet in the hosts.
core::Result<models::DeviceInventory> ReadDeviceInventory(Conn& conn, core::SourceLocation loc) {
  if (!conn) return ClosedError();
  models::DeviceInventory inv;
  auto hosts = conn.db()->Query(kReadHosts, {}, sql::RowCount::kCounted, loc);
  if (!hosts) return hosts.error();
  for (const sql::Row& row : hosts->rows) {
    inv.hosts.push_back({Text(row, 0), Text(row, 1), Number(row, 2), Number(row, 3), Text(row, 4)});
  }
  auto devices = conn.db()->Query(kReadDevices, {}, sql::RowCount::kCounted, loc);
  if (!devices) return devices.error();
  for (const sql::Row& row : devices->rows) {
    inv.devices.push_back({Text(row, 0), Text(row, 1), Text(row, 2), Text(row, 3), Text(row, 4),
                           Text(row, 5), Number(row, 6), Number(row, 7), Number(row, 8),
                           Number(row, 9)});
  }
  return inv;
}

}  // namespace dbsql
