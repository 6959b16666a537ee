#pragma once

#include <span>
#include <string_view>

#include "platform/core/result.hpp"
#include "platform/core/source_location.hpp"
#include "platform/sql/db.hpp"
#include "platform/sql/table.hpp"

namespace sql {

/// What the server reports about one existing column (information_schema.columns).
struct ExistingColumn {
  std::string name;
  std::optional<std::string> default_value;  ///< single quotes at either end removed
  bool nullable = false;
  std::string data_type;
  std::optional<std::int64_t> length;  ///< maximum length, where reported
  std::string column_type;
  std::string key;  ///< "PRI", "UNI", "MUL" or ""
  std::string comment;
  std::optional<std::int64_t> precision;  ///< numeric or date-time precision, where reported
};

/// True when the existing column differs from the declared one by the migration's rules
/// (type, length, precision, nullability, uniqueness, default, comment); the primary key is
/// only ever rewritten for a length both sides declare. `mariadb`: a default of "NULL" is none.
bool NeedsRewrite(const ColumnAttrs& declared, const ExistingColumn& existing, bool mariadb);

/// Brings the table in line with its declared columns: creates it when missing, adds missing
/// columns and rewrites differing ones, one statement each; never drops anything. A table or
/// column that another process creates between the check and the statement ("already
/// exists") is taken as found. Fails with the first other failing CREATE/ALTER or column read;
/// earlier statements stay in effect.
core::Error Migrate(Db& db, std::string_view table, std::span<const ColumnAttrs> columns,
                    core::SourceLocation loc = core::SourceLocation::current());

/// Migrate with the column table of a record.
template <class R>
core::Error MigrateTable(Db& db, const Table<R>& table,
                         core::SourceLocation loc = core::SourceLocation::current()) {
  return Migrate(db, table.Name(), table.Attrs(), loc);
}

}  // namespace sql
