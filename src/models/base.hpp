#pragma once

#include <cstdint>
#include <string>
#include <string_view>

#include "platform/sql/table.hpp"

namespace models {

/// A template record; its only use is that its table `base` is created at start-up.
struct Base {
  std::int64_t Id = 0;
  std::string Vchar;
  std::string MedText;
  std::int64_t CreateTime = 0;
  std::int64_t UpdateTime = 0;
  std::int64_t IsDel = 0;

  /// "base".
  static std::string_view TableName();
  /// The column table of `base`.
  static const sql::Table<Base>& Columns();
};

}  // namespace models
