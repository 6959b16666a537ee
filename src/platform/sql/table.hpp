#pragma once

#include <charconv>
#include <cstdint>
#include <initializer_list>
#include <span>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

#include "platform/sql/db.hpp"
#include "platform/sql/value.hpp"
#include "platform/text/sql_quote.hpp"

namespace sql {

/// Column attribute flags; combine with |.
enum ColumnFlag : unsigned {
  kNotNull = 1u << 0,
  kAutoIncrement = 1u << 1,
  kPrimaryKey = 1u << 2,
  kCreatedTime = 1u << 3,  ///< filled with the clock on insert when 0
  kUpdatedTime = 1u << 4,  ///< filled on insert when 0, overwritten on every save
};

/// The kind of a column's field: a 64-bit integer or a text.
enum class FieldKind { kInt, kText };

/// Everything about one column that the schema needs, independent of the record type.
struct ColumnAttrs {
  std::string_view name;
  std::string_view type;  ///< as declared: "int(11)", "varchar(255)", "mediumtext"
  unsigned flags = 0;
  std::string_view comment;
  FieldKind kind = FieldKind::kInt;

  bool NotNull() const { return (flags & kNotNull) != 0; }
  bool AutoIncrement() const { return (flags & kAutoIncrement) != 0; }
  bool PrimaryKey() const { return (flags & kPrimaryKey) != 0; }
  /// The size the record declares: 64 for integers, 0 (none) for texts.
  std::int64_t DeclaredSize() const { return kind == FieldKind::kInt ? 64 : 0; }
};

/// The column's definition: type, " AUTO_INCREMENT", " NOT NULL", " COMMENT '...'".
std::string ColumnDefinition(const ColumnAttrs& column);
/// "CREATE TABLE `t` (`c` def,...,PRIMARY KEY (`id`))" for the given columns.
std::string CreateTableStatement(std::string_view table, std::span<const ColumnAttrs> columns);

/// A statement text with its bound values.
struct Statement {
  std::string text;
  std::vector<Value> values;
};

/// One column of record R: its attributes and the member that holds its value.
template <class R>
struct Column {
  Column(std::string_view name, std::string_view type, std::int64_t R::*member, unsigned flags,
         std::string_view comment)
      : attrs{name, type, flags, comment, FieldKind::kInt}, field(member) {}
  Column(std::string_view name, std::string_view type, std::string R::*member, unsigned flags,
         std::string_view comment)
      : attrs{name, type, flags, comment, FieldKind::kText}, field(member) {}

  ColumnAttrs attrs;
  std::variant<std::int64_t R::*, std::string R::*> field;

  Value Get(const R& r) const {
    if (auto m = std::get_if<std::int64_t R::*>(&field)) return r.**m;
    return r.*std::get<std::string R::*>(field);
  }
  /// Sets the field from a result text; NULL gives 0 or "", an unreadable number 0.
  void Set(R& r, const std::optional<std::string>& text) const {
    if (auto m = std::get_if<std::int64_t R::*>(&field)) {
      std::int64_t v = 0;
      if (text) std::from_chars(text->data(), text->data() + text->size(), v);
      r.** m = v;
    } else {
      r.*std::get<std::string R::*>(field) = text.value_or(std::string());
    }
  }
  bool IsZero(const R& r) const {
    if (auto m = std::get_if<std::int64_t R::*>(&field)) return r.**m == 0;
    return (r.*std::get<std::string R::*>(field)).empty();
  }
};

/// The column table of record R: the single description from which its schema, statements,
/// row reading and JSON keys are derived. Exactly one column must be the primary key.
template <class R>
class Table {
 public:
  Table(std::string_view name, std::initializer_list<Column<R>> columns)
      : name_(name), columns_(columns) {
    for (const auto& c : columns_) attrs_.push_back(c.attrs);
  }

  std::string_view Name() const { return name_; }
  const std::vector<Column<R>>& Columns() const { return columns_; }
  std::span<const ColumnAttrs> Attrs() const { return attrs_; }

  const Column<R>& PrimaryKey() const {
    for (const auto& c : columns_) {
      if (c.attrs.PrimaryKey()) return c;
    }
    return columns_.front();
  }

  /// Fills the creation and update times that are still 0 with `now`.
  void FillInsertTimes(R& r, std::int64_t now) const {
    for (const auto& c : columns_) {
      if ((c.attrs.flags & (kCreatedTime | kUpdatedTime)) != 0 && c.IsZero(r)) {
        r.*std::get<std::int64_t R::*>(c.field) = now;
      }
    }
  }
  /// Overwrites the update times with `now`.
  void FillUpdateTimes(R& r, std::int64_t now) const {
    for (const auto& c : columns_) {
      if ((c.attrs.flags & kUpdatedTime) != 0) r.*std::get<std::int64_t R::*>(c.field) = now;
    }
  }

  /// "INSERT INTO `t` (...) VALUES (?,...)": every column but an auto-increment key that is
  /// 0; such a key that is set goes last.
  Statement Insert(const R& r) const {
    Statement s;
    std::string names;
    auto add = [&](const Column<R>& c) {
      if (!s.values.empty()) names += ',';
      names += text::QuoteSqlIdentifier(c.attrs.name);
      s.values.push_back(c.Get(r));
    };
    for (const auto& c : columns_) {
      if (!c.attrs.AutoIncrement()) add(c);
    }
    for (const auto& c : columns_) {
      if (c.attrs.AutoIncrement() && !c.IsZero(r)) add(c);
    }
    s.text = "INSERT INTO " + text::QuoteSqlIdentifier(name_) + " (" + names + ") VALUES (";
    for (std::size_t i = 0; i < s.values.size(); ++i) s.text += i == 0 ? "?" : ",?";
    s.text += ")";
    return s;
  }

  /// "UPDATE `t` SET `c`=?,... WHERE `id` = ?": every column but the key, then the key.
  Statement Update(const R& r) const {
    Statement s;
    s.text = "UPDATE " + text::QuoteSqlIdentifier(name_) + " SET ";
    for (const auto& c : columns_) {
      if (c.attrs.PrimaryKey()) continue;
      if (!s.values.empty()) s.text += ',';
      s.text += text::QuoteSqlIdentifier(c.attrs.name) + "=?";
      s.values.push_back(c.Get(r));
    }
    s.text += " WHERE " + text::QuoteSqlIdentifier(PrimaryKey().attrs.name) + " = ?";
    s.values.push_back(PrimaryKey().Get(r));
    return s;
  }

  /// Reads row `index` into r by column name; result columns without a field are ignored.
  void Scan(const ResultSet& rs, std::size_t index, R& r) const {
    const Row& row = rs.rows[index];
    for (std::size_t i = 0; i < rs.columns.size() && i < row.size(); ++i) {
      for (const auto& c : columns_) {
        if (c.attrs.name == rs.columns[i].name) {
          c.Set(r, row[i]);
          break;
        }
      }
    }
  }

 private:
  std::string_view name_;
  std::vector<Column<R>> columns_;
  std::vector<ColumnAttrs> attrs_;
};

}  // namespace sql
