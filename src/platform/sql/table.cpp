#include "platform/sql/table.hpp"

namespace sql {

std::string QuoteName(std::string_view name) {
  std::string out = "`";
  for (char c : name) {
    if (c == '`') out += '`';
    out += c;
  }
  out += '`';
  return out;
}

std::string ColumnDefinition(const ColumnAttrs& column) {
  std::string def(column.type);
  if (column.AutoIncrement()) def += " AUTO_INCREMENT";
  if (column.NotNull()) def += " NOT NULL";
  if (!column.comment.empty()) {
    def += " COMMENT '";
    for (char c : column.comment) {
      if (c == '\'') def += '\\';
      def += c;
    }
    def += '\'';
  }
  return def;
}

std::string CreateTableStatement(std::string_view table, std::span<const ColumnAttrs> columns) {
  std::string text = "CREATE TABLE " + QuoteName(table) + " (";
  std::string_view key;
  for (const ColumnAttrs& c : columns) {
    text += QuoteName(c.name) + " " + ColumnDefinition(c) + ",";
    if (c.PrimaryKey()) key = c.name;
  }
  text += "PRIMARY KEY (" + QuoteName(key) + "))";
  return text;
}

}  // namespace sql
