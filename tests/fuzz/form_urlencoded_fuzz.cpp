// The url-encoded form decoder: a query string or body of any bytes.
#include <algorithm>
#include <cstdint>
#include <string>

#include "platform/web/form.hpp"
#include "tests/fuzz/fuzz_support.hpp"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  fuzz::HeapMeter meter(size);
  const std::string_view raw = fuzz::AsText(data, size);

  const web::Values values = web::ParseQuery(raw);
  std::size_t decoded = 0;
  for (const auto& [key, value] : values.Pairs()) decoded += key.size() + value.size();
  fuzz::Check(decoded <= raw.size(), "decoded pairs are longer than their text");
  fuzz::Check(values.Pairs().size() <=
                  static_cast<std::size_t>(std::count(raw.begin(), raw.end(), '&')) + 1,
              "more pairs than '&'-separated parts");

  // Written back with every byte escaped, the pairs decode to themselves.
  std::string again;
  for (const auto& [key, value] : values.Pairs()) {
    if (!again.empty()) again += '&';
    again += fuzz::PercentEncodeAll(key) + "=" + fuzz::PercentEncodeAll(value);
  }
  fuzz::Check(web::ParseQuery(again).Pairs() == values.Pairs(), "re-encoded pairs differ");
  if (!values.Empty()) {
    fuzz::Check(values.First(values.Pairs().front().first) == values.Pairs().front().second,
                "First does not give the first value of the first key");
  }

  // Each escape form decodes every byte it wrote; "+" is a blank in queries only.
  const auto query = web::QueryUnescape(fuzz::PercentEncodeAll(raw));
  const auto path = web::PathUnescape(fuzz::PercentEncodeAll(raw));
  fuzz::Check(query && *query == raw && path && *path == raw, "escaped bytes do not decode back");
  if (raw.find('%') == std::string_view::npos) {
    std::string blanks(raw);
    std::replace(blanks.begin(), blanks.end(), '+', ' ');
    fuzz::Check(web::QueryUnescape(raw) == blanks, "query text without escapes changed");
    fuzz::Check(web::PathUnescape(raw) == std::string(raw), "path text without escapes changed");
  }

  // The same text as a request body gives the same form.
  std::size_t offset = 0;
  web::BodySource source = [&](char* buf, std::size_t n) -> core::Result<std::size_t> {
    std::size_t take = std::min(n, raw.size() - offset);
    std::copy_n(raw.data() + offset, take, buf);
    offset += take;
    return take;
  };
  const web::Values body = web::ReadBodyForm("application/x-www-form-urlencoded", source);
  fuzz::Check(body.Pairs() == values.Pairs(), "the body form differs from the query form");
  return 0;
}
