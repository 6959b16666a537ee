#pragma once

#include <string>
#include <variant>

#include "platform/json/writer.hpp"
#include "platform/sql/table.hpp"

namespace models {

/// Writes a record as a JSON object whose keys are its column names, in column order.
template <class R>
void WriteRecordJson(json::Writer& w, const sql::Table<R>& table, const R& r) {
  w.BeginObject();
  for (const auto& column : table.Columns()) {
    w.Key(column.attrs.name);
    if (auto m = std::get_if<std::int64_t R::*>(&column.field)) {
      w.Int(r.**m);
    } else {
      w.String(r.*std::get<std::string R::*>(column.field));
    }
  }
  w.EndObject();
}

}  // namespace models
