/*
 * Builds the CREATE TABLE text from column attributes: each column gives a quoted name and its
 * definition, in the order of the span.
 */
#include "platform/sql/table.hpp"

#include "platform/text/sql_quote.hpp"

namespace sql {

std::string ColumnDefinition(const ColumnAttrs& column) {
  std::string def(column.type);
  if (column.AutoIncrement()) def += " AUTO_INCREMENT";
  if (column.NotNull()) def += " NOT NULL";
  if (!column.comment.empty()) def += " COMMENT " + text::QuoteSqlString(column.comment);
  return def;
}

std::string CreateTableStatement(std::string_view table, std::span<const ColumnAttrs> columns) {
  std::string text = "CREATE TABLE " + text::QuoteSqlIdentifier(table) + " (";
  std::string_view key;
  for (const ColumnAttrs& c : columns) {
    // The comma after the last column is needed too, because the PRIMARY KEY clause follows it.
    text += text::QuoteSqlIdentifier(c.name) + " " + ColumnDefinition(c) + ",";
    if (c.PrimaryKey()) key = c.name;
  }
  text += "PRIMARY KEY (" + text::QuoteSqlIdentifier(key) + "))";
  return text;
}

}  // namespace sql
