#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <variant>
#include <vector>

#include "models/monkey_task.hpp"
#include "platform/core/result.hpp"

namespace json {
class Writer;
}

namespace models {

/// One page of the task list.
struct Page {
  std::int64_t Size = 0;     ///< "page_size"
  std::int64_t Index = 0;    ///< "page"
  std::int64_t MaxPage = 0;  ///< "max_page"
  std::int64_t Total = 0;    ///< "total"
  /// "list": nullopt renders null (never filled or the query failed), empty renders [].
  std::optional<std::vector<MonkeyTask>> List;
};

/// The row offset of page `index` in pages of `size` rows: size × (index − 1), in 64-bit
/// arithmetic that wraps on overflow (pages are numbered from 1).
std::int64_t PageOffset(std::int64_t index, std::int64_t size);
/// The number of pages for total rows in pages of page_size; 1 when one page holds everything.
std::int64_t MaxPage(std::int64_t total, std::int64_t page_size);

/// One keyset page of the task list (the recent-tasks extension).
struct RecentPage {
  /// "list": the records, highest id first.
  std::vector<MonkeyTask> List;
  /// "next_before_id": the cursor of the next older page; null when no older task exists.
  std::optional<std::int64_t> NextBeforeId;
  /// "newest_id": the highest stored id; null for an empty table.
  std::optional<std::int64_t> NewestId;
  /// "estimated_total": the table statistics' row estimate, not a count.
  std::int64_t EstimatedTotal = 0;
};

/// The answer envelope of every task handler: {"code":..,"msg":..,"data":..}.
struct Response {
  std::int64_t Code = 0;
  std::string Msg;
  /// The payload; monostate renders null.
  std::variant<std::monostate, MonkeyTask, Page, RecentPage> Data;

  /// Code 500, msg "none"; Data unchanged.
  void Init();
  /// Code 200, msg "success"; Data unchanged.
  void Success();
  /// Code 500 and the given text (empty included); Data unchanged.
  void Error(std::string msg);
  /// With a failure: code 500, its text as msg, true. Without: changes nothing, false.
  bool CheckErr(const core::Error& err);
};

/// Writes the page as {"page_size","page","max_page","total","list"}.
void WriteJson(json::Writer& w, const Page& p);
/// Writes the keyset page as {"list","next_before_id","newest_id","estimated_total"}.
void WriteJson(json::Writer& w, const RecentPage& p);
/// Writes the envelope as {"code","msg","data"}.
void WriteJson(json::Writer& w, const Response& r);
/// The envelope's wire form, e.g. {"code":500,"msg":"none","data":null}.
std::string ToJson(const Response& r);

}  // namespace models
