/*
 * Pins, as exact text, the SQL and JSON that the column table of MonkeyTask produces, so a changed
 * column name, order, type or comment shows up as a string difference. No database takes part:
 * each test builds a statement or an object from a task held in memory and compares it with a
 * literal. Insert and Update return a text with placeholders plus a separate list of values, and
 * the tests check that the two stay in step.
 */
#include "models/monkey_task.hpp"

#include <gtest/gtest.h>

#include "models/base.hpp"
#include "platform/json/writer.hpp"

namespace models {
namespace {

TEST(MonkeyTaskColumns, CreateTableTexts) {
  EXPECT_EQ(MonkeyTask::TableName(), "monkey_task");
  EXPECT_EQ(Base::TableName(), "base");
  EXPECT_EQ(
      sql::CreateTableStatement(Base::TableName(), Base::Columns().Attrs()),
      "CREATE TABLE `base` (`id` int(10) AUTO_INCREMENT NOT NULL COMMENT '主键',`vchar` "
      "varchar(255) COMMENT 'varchar类型文本',`med_text` mediumtext COMMENT "
      "'mediumtext类型文本',`create_time` int(10) NOT NULL COMMENT '创建时间',`update_time` "
      "int(10) NOT NULL COMMENT '更新时间',`is_del` int(1) NOT NULL COMMENT '是否已删除',PRIMARY "
      "KEY (`id`))");
  // Each number in MonkeyTask is a 64-bit integer in C++, yet `is_del` is int(1) and the others
  // are int(11), so the width cannot be derived from the member's type. `launch_activity`,
  // `platform` and `creator` are the columns that accept NULL.
  EXPECT_EQ(
      sql::CreateTableStatement(MonkeyTask::TableName(), MonkeyTask::Columns().Attrs()),
      "CREATE TABLE `monkey_task` (`id` int(11) AUTO_INCREMENT NOT NULL COMMENT '主键',"
      "`project` varchar(255) NOT NULL COMMENT '项目名',`package_url` varchar(255) NOT NULL "
      "COMMENT '应用包下载链接',`package_name` varchar(255) NOT NULL COMMENT '应用包名',"
      "`launch_activity` varchar(255) COMMENT '启动Activity页',`device_amount` int(11) NOT "
      "NULL COMMENT '运行设备数',`run_time` int(11) NOT NULL COMMENT '运行时间（秒）',`platform` "
      "varchar(255) COMMENT '平台adr/ios',`crash_count` int(11) NOT NULL COMMENT '崩溃次数',"
      "`creator` varchar(255) COMMENT '创建人',`status` varchar(255) NOT NULL COMMENT "
      "'运行状态',`create_time` int(11) NOT NULL COMMENT '创建时间',`update_time` int(11) NOT "
      "NULL COMMENT '更新时间',`is_del` int(1) NOT NULL COMMENT '是否已删除',PRIMARY KEY "
      "(`id`))");
}

TEST(MonkeyTaskColumns, InsertAndUpdateTexts) {
  MonkeyTask t;
  t.Project = "p";
  t.Status = "WAITTING";
  t.DeviceAmount = 2;
  // Id is still 0 here, so `id` is left out and AUTO_INCREMENT can assign it: 13 columns, 13
  // placeholders.
  sql::Statement insert = MonkeyTask::Columns().Insert(t);
  EXPECT_EQ(insert.text,
            "INSERT INTO `monkey_task` (`project`,`package_url`,`package_name`,`launch_activity`,"
            "`device_amount`,`run_time`,`platform`,`crash_count`,`creator`,`status`,`create_time`,"
            "`update_time`,`is_del`) VALUES (?,?,?,?,?,?,?,?,?,?,?,?,?)");
  // Strings are rendered in quotes and integers bare. An unset string becomes '' rather than NULL,
  // even in a nullable column such as `launch_activity`.
  EXPECT_EQ(sql::RenderStatement(insert.text, insert.values),
            "INSERT INTO `monkey_task` (`project`,`package_url`,`package_name`,`launch_activity`,"
            "`device_amount`,`run_time`,`platform`,`crash_count`,`creator`,`status`,`create_time`,"
            "`update_time`,`is_del`) VALUES ('p','','','',2,0,'',0,'','WAITTING',0,0,0)");
  t.Id = 12;
  // A non-zero Id is inserted explicitly, and as the last column instead of the first, which makes
  // 14 placeholders.
  EXPECT_EQ(MonkeyTask::Columns().Insert(t).text,
            "INSERT INTO `monkey_task` (`project`,`package_url`,`package_name`,`launch_activity`,"
            "`device_amount`,`run_time`,`platform`,`crash_count`,`creator`,`status`,`create_time`,"
            "`update_time`,`is_del`,`id`) VALUES (?,?,?,?,?,?,?,?,?,?,?,?,?,?)");
  sql::Statement update = MonkeyTask::Columns().Update(t);
  EXPECT_EQ(update.text,
            "UPDATE `monkey_task` SET `project`=?,`package_url`=?,`package_name`=?,"
            "`launch_activity`=?,`device_amount`=?,`run_time`=?,`platform`=?,`crash_count`=?,"
            "`creator`=?,`status`=?,`create_time`=?,`update_time`=?,`is_del`=? WHERE `id` = ?");
  // 13 values for SET and one for WHERE. This must be an ASSERT, because calling back() on an
  // empty vector is undefined.
  ASSERT_EQ(update.values.size(), 14u);
  EXPECT_EQ(update.values.back(), sql::Value(std::int64_t{12}));
}

TEST(MonkeyTaskJson, AllFourteenKeysInColumnOrder) {
  json::Writer w;
  // A default task shows that zeros and empty strings are written out, not omitted.
  WriteJson(w, MonkeyTask{});
  EXPECT_EQ(w.str(),
            R"({"id":0,"project":"","package_url":"","package_name":"","launch_activity":"",)"
            R"("device_amount":0,"run_time":0,"platform":"","crash_count":0,"creator":"",)"
            R"("status":"","create_time":0,"update_time":0,"is_del":0})");
}

}  // namespace
}  // namespace models
