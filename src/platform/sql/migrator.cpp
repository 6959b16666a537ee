/*
 * Compares a table's declared columns with what information_schema reports and sends the CREATE or
 * ALTER statements that close the gap. Migrate drives it: a newly created table needs nothing
 * more, while one that already exists is read once by ReadColumns, and NeedsRewrite then judges
 * each declared column found there. The snapshot is not refreshed between ALTERs. Only declared
 * columns are walked, so extra columns on the server are left alone.
 */
#include "platform/sql/migrator.hpp"

#include <charconv>
#include <string>

#include "platform/text/ascii.hpp"
#include "platform/text/sql_quote.hpp"

namespace sql {
namespace {

using text::IsDigit;

// The whole text must be a number that fits: "12" gives 12, while "12a", an empty text or an
// overflow gives nullopt instead of a partial value.
std::optional<std::int64_t> ToInt(const std::optional<std::string>& text) {
  if (!text) return std::nullopt;
  std::int64_t v = 0;
  auto [p, ec] = std::from_chars(text->data(), text->data() + text->size(), v);
  if (ec != std::errc() || p != text->data() + text->size()) return std::nullopt;
  return v;
}

// A failed query, an empty result and SQL NULL all become "", so callers cannot tell them apart.
std::string FirstText(const core::Result<ResultSet>& rs) {
  if (!rs || rs->rows.empty() || rs->rows[0].empty() || !rs->rows[0][0]) return "";
  return *rs->rows[0][0];
}

// The schema that information_schema knows the connection's database by.
std::string CurrentSchema(Db& db, const core::SourceLocation& loc) {
  std::string database = FirstText(db.Query("SELECT DATABASE()", {}, RowCount::kNotCounted, loc));
  // LIKE can match several schemas: for "shop" the pattern "shop%" also finds "shop_old". Sorting
  // by equality first makes the exact name win the single row.
  const Value values[] = {database + "%", database};
  return FirstText(db.Query(
      "SELECT SCHEMA_NAME from Information_schema.SCHEMATA where SCHEMA_NAME LIKE ? ORDER BY "
      "SCHEMA_NAME=? DESC,SCHEMA_NAME limit 1",
      values, RowCount::kNotCounted, loc));
}

// A failing check counts as a missing table; the CREATE then reports what is wrong.
bool HasTable(Db& db, std::string_view table, const core::SourceLocation& loc) {
  const Value values[] = {CurrentSchema(db, loc), std::string(table), std::string("BASE TABLE")};
  auto rs = db.Query(
      "SELECT count(*) FROM information_schema.tables WHERE table_schema = ? AND table_name = ? "
      "AND table_type = ?",
      values, RowCount::kNotCounted, loc);
  if (!rs || rs->rows.empty() || rs->rows[0].empty()) return false;
  return ToInt(rs->rows[0][0]).value_or(0) > 0;
}

core::Result<std::vector<ExistingColumn>> ReadColumns(Db& db, std::string_view table,
                                                      const core::SourceLocation& loc) {
  std::string schema = CurrentSchema(db, loc);
  // At most one row is fetched, as the column metadata is what matters: it supplies a precision
  // where information_schema has none.
  auto probe = db.Query("SELECT * FROM " + text::QuoteSqlIdentifier(table) + " LIMIT 1", {},
                        RowCount::kNotCounted, loc);
  if (!probe) return probe.error();

  // The at(n) calls below rely on this order, counted from 0. datetime_precision must stay last,
  // at 11, because some servers are not asked for it.
  std::string text =
      "SELECT column_name, column_default, is_nullable = 'YES', data_type, "
      "character_maximum_length, column_type, column_key, extra, column_comment, "
      "numeric_precision, numeric_scale ";
  if (db.ReadsDatetimePrecision()) text += ", datetime_precision ";
  text +=
      "FROM information_schema.columns WHERE table_schema = ? AND table_name = ? ORDER BY "
      "ORDINAL_POSITION";
  const Value values[] = {schema, std::string(table)};
  auto rs = db.Query(text, values, RowCount::kNotCounted, loc);
  if (!rs) return rs.error();

  std::vector<ExistingColumn> out;
  for (const Row& row : rs->rows) {
    // Positions past the end of the row read as NULL, which covers the missing datetime_precision.
    auto at = [&](std::size_t i) { return i < row.size() ? row[i] : std::nullopt; };
    ExistingColumn c;
    c.name = at(0).value_or("");
    // MariaDB reports text defaults in quotes. A default of '' becomes an empty string but still
    // counts as a default, unlike NULL.
    if (auto d = at(1)) {
      std::string_view v = *d;
      while (!v.empty() && v.front() == '\'') v.remove_prefix(1);
      while (!v.empty() && v.back() == '\'') v.remove_suffix(1);
      c.default_value = std::string(v);
    }
    c.nullable = ToInt(at(2)).value_or(0) != 0;
    c.data_type = at(3).value_or("");
    c.length = ToInt(at(4));
    c.column_type = at(5).value_or("");
    c.key = at(6).value_or("");
    c.comment = at(8).value_or("");
    c.precision = ToInt(at(9));
    // A date-time precision takes priority over the numeric one.
    if (auto dt = ToInt(at(11))) c.precision = dt;
    if (!c.precision) {
      if (int i = probe->ColumnIndex(c.name); i >= 0) c.precision = probe->columns[i].precision;
    }
    out.push_back(std::move(c));
  }
  return out;
}

// The digits of the only run of digits in s, or empty when there is not exactly one.
std::string_view OnlyDigitRun(std::string_view s) {
  std::string_view run;
  int runs = 0;
  for (std::size_t i = 0; i < s.size();) {
    if (!IsDigit(s[i])) {
      ++i;
      continue;
    }
    std::size_t start = i;
    while (i < s.size() && IsDigit(s[i])) ++i;
    run = s.substr(start, i - start);
    ++runs;
  }
  // "varchar(255)" gives "255"; "decimal(10,2)" has two runs and gives empty, so the caller skips
  // its comparison.
  return runs == 1 ? run : std::string_view();
}

// Finds a 0 standing alone between two non-digits: true for "datetime(0)", false for "int(10)".
// Testing i + 1 < size also keeps an empty text from wrapping around.
bool HasIsolatedZero(std::string_view s) {
  for (std::size_t i = 1; i + 1 < s.size(); ++i) {
    if (s[i] == '0' && !IsDigit(s[i - 1]) && !IsDigit(s[i + 1])) return true;
  }
  return false;
}

// True for the server error with this number ("Error <n>: ...").
bool IsServerError(const core::Error& err, int number) {
  // The colon is part of the match, so 1050 does not match "Error 10501: ".
  return err.Text().starts_with("Error " + std::to_string(number) + ": ");
}

constexpr int kTableExists = 1050;
constexpr int kDuplicateColumn = 1060;

}  // namespace

bool NeedsRewrite(const ColumnAttrs& declared, const ExistingColumn& existing, bool mariadb) {
  const std::string definition = text::ToLower(ColumnDefinition(declared));
  const bool key = declared.PrimaryKey();

  // Only the start is compared, since data_type is bare: "varchar(255) not null" begins with
  // "varchar".
  if (!key && !definition.starts_with(text::ToLower(existing.data_type))) return true;

  // An integer declares 64 but normally has no reported length, so neither test below fires. A
  // text declares 0, so its length is checked against the digits in the definition: varchar(255)
  // over an existing 191 is rewritten, while mediumtext has no digits to compare.
  const std::int64_t length = existing.length.value_or(0);
  const std::int64_t size = declared.DeclaredSize();
  if (length != size) {
    if (length > 0 && size > 0) return true;
    if (!key && existing.length) {
      std::string_view digits = OnlyDigitRun(definition);
      if (!digits.empty() && digits != std::to_string(length)) return true;
    }
  }

  if (existing.precision && *existing.precision != 0) {
    std::string type(declared.type);
    if (declared.AutoIncrement()) type += " AUTO_INCREMENT";
    if (HasIsolatedZero(type)) return true;
  }

  // From here on a primary key is left as it is, whatever its nullability, default or comment.
  if (key) return false;
  // One direction only: a column that is NOT NULL on the server but not declared so is no
  // difference.
  if (existing.nullable && declared.NotNull()) return true;
  if (existing.key == "UNI") return true;
  // Declarations carry no default, so one found on the server is a difference. MariaDB reports the
  // text NULL for a nullable column without a default.
  if (existing.default_value && !(mariadb && *existing.default_value == "NULL")) return true;
  return existing.comment != declared.comment;
}

core::Error Migrate(Db& db, std::string_view table, std::span<const ColumnAttrs> columns,
                    core::SourceLocation loc) {
  if (!HasTable(db, table, loc)) {
    auto created = db.Exec(CreateTableStatement(table, columns), {}, loc);
    if (created) return {};
    // Several processes starting at once on one database: another one created the table
    // after the check. Its columns are then compared like those of any existing table.
    if (!IsServerError(created.error(), kTableExists)) return created.error();
  }
  auto existing = ReadColumns(db, table, loc);
  if (!existing) return existing.error();

  for (const ColumnAttrs& column : columns) {
    const ExistingColumn* found = nullptr;
    for (const ExistingColumn& e : *existing) {
      if (e.name == column.name) {
        found = &e;
        break;
      }
    }
    std::string alter;
    if (found == nullptr) {
      alter = "ALTER TABLE " + text::QuoteSqlIdentifier(table) + " ADD " +
              text::QuoteSqlIdentifier(column.name) + " " + ColumnDefinition(column);
    } else if (NeedsRewrite(column, *found, db.IsMariaDb())) {
      // MODIFY replaces the whole definition, so attributes it does not restate, such as a
      // default, are lost.
      alter = "ALTER TABLE " + text::QuoteSqlIdentifier(table) + " MODIFY COLUMN " +
              text::QuoteSqlIdentifier(column.name) + " " + ColumnDefinition(column);
    } else {
      continue;
    }
    auto result = db.Exec(alter, {}, loc);
    // A column that another process added after the read has the definition it declares.
    if (!result && !(found == nullptr && IsServerError(result.error(), kDuplicateColumn))) {
      // A failing MODIFY always ends here; only an ADD may be excused. Later columns are then not
      // attempted.
      return result.error();
    }
  }
  return {};
}

}  // namespace sql
