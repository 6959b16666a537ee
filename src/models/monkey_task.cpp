/*
 * Holds the one column description of `monkey_task`, used for the start-up migration and for JSON
 * output alike. A column added, renamed or moved here therefore affects the API's answers as well
 * as the database table.
 */
#include "models/monkey_task.hpp"

#include "models/record_json.hpp"

namespace models {

std::string_view MonkeyTask::TableName() { return "monkey_task"; }

const sql::Table<MonkeyTask>& MonkeyTask::Columns() {
  using T = MonkeyTask;
  using sql::kAutoIncrement, sql::kCreatedTime, sql::kNotNull, sql::kPrimaryKey, sql::kUpdatedTime;
  // Initialized once, on the first call, and then shared; later calls return the same object.
  static const sql::Table<T> table{
      TableName(),
      {
          {"id", "int(11)", &T::Id, kPrimaryKey | kAutoIncrement | kNotNull, "主键"},
          {"project", "varchar(255)", &T::Project, kNotNull, "项目名"},
          {"package_url", "varchar(255)", &T::PackageURL, kNotNull, "应用包下载链接"},
          {"package_name", "varchar(255)", &T::PackageName, kNotNull, "应用包名"},
          {"launch_activity", "varchar(255)", &T::LaunchActivity, 0, "启动Activity页"},
          {"device_amount", "int(11)", &T::DeviceAmount, kNotNull, "运行设备数"},
          {"run_time", "int(11)", &T::RunTime, kNotNull, "运行时间（秒）"},
          {"platform", "varchar(255)", &T::Platform, 0, "平台adr/ios"},
          {"crash_count", "int(11)", &T::CrashCount, kNotNull, "崩溃次数"},
          {"creator", "varchar(255)", &T::Creator, 0, "创建人"},
          {"status", "varchar(255)", &T::Status, kNotNull, "运行状态"},
          {"create_time", "int(11)", &T::CreateTime, kNotNull | kCreatedTime, "创建时间"},
          {"update_time", "int(11)", &T::UpdateTime, kNotNull | kUpdatedTime, "更新时间"},
          {"is_del", "int(1)", &T::IsDel, kNotNull, "是否已删除"},
      }};
  return table;
}

void WriteJson(json::Writer& w, const MonkeyTask& t) {
  // The keys follow the column table from "id" to "is_del", so a task has the same form alone and
  // inside a list.
  WriteRecordJson(w, MonkeyTask::Columns(), t);
}

}  // namespace models
