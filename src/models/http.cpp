/*
 * Does the paging arithmetic for task lists and builds the answer envelope with its JSON form.
 * Handlers set code and message through Response's methods and put a payload in Data; ToJson then
 * writes the envelope, which picks the payload's writer by its type.
 */
#include "models/http.hpp"

#include <cstdint>
#include <utility>

#include "platform/json/writer.hpp"

namespace models {

// Computed unsigned because signed overflow is undefined in C++. Index 0 with size 10 gives (2^64
// - 1) * 10, which wraps to -10.
std::int64_t PageOffset(std::int64_t index, std::int64_t size) {
  return static_cast<std::int64_t>(static_cast<std::uint64_t>(size) *
                                   (static_cast<std::uint64_t>(index) - 1));
}

std::int64_t MaxPage(std::int64_t total, std::int64_t page_size) {
  if (page_size <= 0 || total <= 0) return 1;
  // Rounds up by the remainder, as adding page_size - 1 first could overflow near INT64_MAX: 21
  // rows by 10 give 2 + 1 = 3.
  return total / page_size + (total % page_size != 0 ? 1 : 0);
}

void Response::Init() {
  Code = 500;
  Msg = "none";
}

void Response::Success() {
  Code = 200;
  Msg = "success";
}

void Response::Error(std::string msg) {
  Code = 500;
  Msg = std::move(msg);
}

bool Response::CheckErr(const core::Error& err) {
  if (!err) return false;
  Error(err.Text());
  return true;
}

void WriteJson(json::Writer& w, const Page& p) {
  w.BeginObject();
  w.Key("page_size").Int(p.Size);
  w.Key("page").Int(p.Index);
  w.Key("max_page").Int(p.MaxPage);
  w.Key("total").Int(p.Total);
  w.Key("list");
  if (!p.List) {
    w.Null();
  } else {
    w.BeginArray();
    for (const MonkeyTask& t : *p.List) WriteJson(w, t);
    w.EndArray();
  }
  w.EndObject();
}

void WriteJson(json::Writer& w, const RecentPage& p) {
  const auto optional_int = [&w](const std::optional<std::int64_t>& v) {
    if (v) {
      w.Int(*v);
    } else {
      w.Null();
    }
  };
  w.BeginObject();
  w.Key("list").BeginArray();
  for (const MonkeyTask& t : p.List) WriteJson(w, t);
  w.EndArray();
  w.Key("next_before_id");
  optional_int(p.NextBeforeId);
  w.Key("newest_id");
  optional_int(p.NewestId);
  w.Key("estimated_total").Int(p.EstimatedTotal);
  w.EndObject();
}

void WriteJson(json::Writer& w, const Response& r) {
  w.BeginObject();
  w.Key("code").Int(r.Code);
  w.Key("msg").String(r.Msg);
  w.Key("data");
  // Chosen at compile time for each alternative, so a new payload type needs its own WriteJson
  // overload.
  std::visit(
      [&w](const auto& data) {
        using D = std::decay_t<decltype(data)>;
        if constexpr (std::is_same_v<D, std::monostate>) {
          w.Null();
        } else {
          WriteJson(w, data);
        }
      },
      r.Data);
  w.EndObject();
}

std::string ToJson(const Response& r) {
  json::Writer w;
  WriteJson(w, r);
  return w.Take();
}

}  // namespace models
