#pragma once

#include <cstdint>
#include <string>
#include <string_view>

#include "platform/sql/table.hpp"

namespace json {
class Writer;
}

namespace models {

/// A monkey run: one row of `monkey_task` and the JSON object clients see. Field order is
/// the column order and the JSON key order.
struct MonkeyTask {
  std::int64_t Id = 0;
  std::string Project;
  std::string PackageURL;
  std::string PackageName;
  std::string LaunchActivity;
  std::int64_t DeviceAmount = 0;
  std::int64_t RunTime = 0;
  std::string Platform;
  std::int64_t CrashCount = 0;
  std::string Creator;
  std::string Status;
  std::int64_t CreateTime = 0;
  std::int64_t UpdateTime = 0;
  std::int64_t IsDel = 0;

  /// "monkey_task".
  static std::string_view TableName();
  /// The column table: schema, statements, row reading and JSON keys all come from it.
  static const sql::Table<MonkeyTask>& Columns();

  friend bool operator==(const MonkeyTask&, const MonkeyTask&) = default;
};

/// Writes the task as a JSON object with its fourteen keys, "id" to "is_del".
void WriteJson(json::Writer& w, const MonkeyTask& t);

}  // namespace models
