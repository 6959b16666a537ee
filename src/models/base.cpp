/*
 * Describes the `base` table to the SQL layer, pairing each column with the Base member that holds
 * its value. The start-up migration works from this description.
 */
#include "models/base.hpp"

namespace models {

std::string_view Base::TableName() { return "base"; }

const sql::Table<Base>& Base::Columns() {
  using B = Base;
  using sql::kAutoIncrement, sql::kCreatedTime, sql::kNotNull, sql::kPrimaryKey, sql::kUpdatedTime;
  // Built on the first call and kept until the program ends, so callers may hold the returned
  // reference.
  static const sql::Table<B> table{
      TableName(),
      {
          {"id", "int(10)", &B::Id, kPrimaryKey | kAutoIncrement | kNotNull, "主键"},
          {"vchar", "varchar(255)", &B::Vchar, 0, "varchar类型文本"},
          {"med_text", "mediumtext", &B::MedText, 0, "mediumtext类型文本"},
          {"create_time", "int(10)", &B::CreateTime, kNotNull | kCreatedTime, "创建时间"},
          {"update_time", "int(10)", &B::UpdateTime, kNotNull | kUpdatedTime, "更新时间"},
          {"is_del", "int(1)", &B::IsDel, kNotNull, "是否已删除"},
      }};
  return table;
}

}  // namespace models
