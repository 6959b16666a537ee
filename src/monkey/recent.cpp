#include "monkey/recent.hpp"

#include <string_view>
#include <utility>

#include "dbsql/db.hpp"
#include "models/http.hpp"
#include "platform/text/number.hpp"

namespace monkey {
namespace {

using Parsed = core::Result<RecentQuery>;

// A strict decimal of at least 1: the conversion's own failure text or the range, behind
// the key's name so that the caller sees which value was refused.
core::Result<std::int64_t> PositiveDecimal(std::string_view key, std::string_view value) {
  const auto n = text::ParseDecimal(value);
  if (!n) return core::Result<std::int64_t>::Fail(std::string(key) + ": " + n.error().Text());
  if (*n < 1) return core::Result<std::int64_t>::Fail(std::string(key) + ": must be 1 or more");
  return *n;
}

// Cuts at commas and converts item by item, keeping order and duplicates: "9,9" gives two ids. An
// empty item is not skipped but fails as a decimal, so "1,,2" is refused.
Parsed ParseIds(std::string_view list) {
  RecentQuery q;
  q.ids.emplace();
  for (std::size_t start = 0;;) {
    const std::size_t comma = list.find(',', start);
    const std::string_view item = list.substr(
        start, comma == std::string_view::npos ? std::string_view::npos : comma - start);
    // Tested before the conversion: once 100 ids are stored, a further item fails with this text
    // whatever it holds, and the vector never outgrows the limit.
    if (static_cast<std::int64_t>(q.ids->size()) == kRecentLimitMax) {
      return Parsed::Fail("ids: at most " + std::to_string(kRecentLimitMax) + " ids");
    }
    const auto id = PositiveDecimal("ids", item);
    if (!id) return id.error();
    q.ids->push_back(*id);
    if (comma == std::string_view::npos) break;
    // After a trailing comma `start` equals list.size(), which substr accepts; the next round then
    // sees an empty item and fails.
    start = comma + 1;
  }
  return q;
}

// The page and the table's figures; the first failure of the two statements.
core::Result<models::RecentPage> Read(dbsql::Conn& conn, const RecentQuery& q) {
  models::RecentPage page;
  if (q.ids) {
    auto rows = dbsql::TasksByIds(conn, *q.ids);
    if (!rows) return rows.error();
    page.List = std::move(*rows);
  } else {
    // One row past the page tells whether an older page exists, in the same statement.
    auto rows = dbsql::RecentTasks(conn, q.before_id, q.limit + 1);
    if (!rows) return rows.error();
    page.List = std::move(*rows);
    // With limit 20 the statement asks for 21 rows. If 21 come back, the last is dropped and the
    // 20th row's id becomes the cursor for the next page. The parsed limit is at least 1, so
    // back() has a row to read.
    if (static_cast<std::int64_t>(page.List.size()) > q.limit) {
      page.List.resize(static_cast<std::size_t>(q.limit));
      page.NextBeforeId = page.List.back().Id;
    }
  }
  auto figures = dbsql::ReadTaskTableFigures(conn);
  if (!figures) return figures.error();
  page.NewestId = figures->newest_id;
  page.EstimatedTotal = figures->estimated_rows;
  return page;
}

}  // namespace

Parsed ParseRecentQuery(const std::optional<std::string>& limit,
                        const std::optional<std::string>& before_id,
                        const std::optional<std::string>& ids) {
  if (ids) {
    // Presence counts, not content: even an empty limit beside ids is refused.
    if (limit || before_id) return Parsed::Fail("ids: stands alone, without limit or before_id");
    return ParseIds(*ids);
  }
  RecentQuery q;
  // The limit is judged first, so when both values are bad the caller reads about the limit.
  if (limit) {
    const auto n = PositiveDecimal("limit", *limit);
    if (!n) return n.error();
    if (*n > kRecentLimitMax) {
      return Parsed::Fail("limit: must be " + std::to_string(kRecentLimitMax) + " or less");
    }
    q.limit = *n;
  }
  if (before_id) {
    const auto id = PositiveDecimal("before_id", *before_id);
    if (!id) return id.error();
    q.before_id = *id;
  }
  return q;
}

api::Result<api::Answer> GetRecentTasks(web::Context& c, api::Connection& db) {
  const auto query = ParseRecentQuery(c.Query("limit"), c.Query("before_id"), c.Query("ids"));
  if (!query) return api::ApiError::Of(query.error());
  auto conn = db.Open();
  if (!conn) return conn.error();
  const auto page = Read(**conn, *query);
  if (!page) return db.Fault(page.error());
  return api::JsonAnswer(*page);
}

}  // namespace monkey
