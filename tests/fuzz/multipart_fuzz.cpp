// The multipart reader. Input: one control byte, a Content-Type value up to the first "\n",
// then the body. The control byte picks the read sizes (low four bits) and the memory budget
// (high four bits: 0 is the service's budget, n is n * 32 bytes).
#include <algorithm>
#include <cstdint>
#include <string>

#include "platform/web/form.hpp"
#include "platform/web/mode.hpp"
#include "tests/fuzz/fuzz_support.hpp"

namespace {

// Gives the body in reads of at most `max_read` bytes (0: as much as asked), cycling through
// 1..max_read so that boundaries fall at every offset of a read.
web::BodySource Source(std::string_view body, std::size_t max_read, std::size_t& offset) {
  return [body, max_read, &offset, turn = std::size_t{0}](
             char* buf, std::size_t n) mutable -> core::Result<std::size_t> {
    std::size_t take = std::min(n, body.size() - offset);
    if (max_read > 0) take = std::min(take, turn++ % max_read + 1);
    std::copy_n(body.data() + offset, take, buf);
    offset += take;
    return take;
  };
}

std::size_t Held(const web::Values& values) {
  std::size_t n = 0;
  for (const auto& [name, value] : values.Pairs()) n += name.size() + value.size();
  return n;
}

}  // namespace

extern "C" int LLVMFuzzerInitialize(int*, char***) {
  web::SetMode(web::Mode::kRelease);  // no debug line per malformed body
  return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  fuzz::HeapMeter meter(size);
  if (size == 0) return 0;
  const unsigned control = data[0];
  std::string_view rest = fuzz::AsText(data + 1, size - 1);
  const std::string_view content_type = fuzz::TakeUntil(rest, '\n');
  const std::string_view body = rest;

  const auto media = web::ParseMediaType(content_type);
  std::string boundary = "b";
  if (media) {
    fuzz::Check(!media->type.empty(), "empty media type");
    for (char c : media->type) fuzz::Check(!(c >= 'A' && c <= 'Z'), "media type not lower case");
    for (const auto& [name, value] : media->params) {
      fuzz::Check(!name.empty(), "empty parameter name");
      for (char c : name) fuzz::Check(!(c >= 'A' && c <= 'Z'), "parameter name not lower case");
    }
    if (auto b = media->Param("boundary"); b && !b->empty()) boundary = *b;
  }

  const std::size_t budget =
      (control >> 4) == 0 ? web::kMultipartMemory + web::kMaxFormBytes : (control >> 4) * 32u;
  std::size_t whole_offset = 0;
  const auto whole = web::ReadMultipartForm(Source(body, 0, whole_offset), boundary, budget);
  std::size_t piece_offset = 0;
  const auto pieces =
      web::ReadMultipartForm(Source(body, (control & 15) + 1, piece_offset), boundary, budget);

  // How the body arrives must not change what it means.
  fuzz::Check(static_cast<bool>(whole) == static_cast<bool>(pieces),
              "the outcome depends on the read sizes");
  if (whole) {
    fuzz::Check(whole->Pairs() == pieces->Pairs(), "the fields depend on the read sizes");
    fuzz::Check(Held(*whole) <= budget, "fields exceed the memory budget");
  }

  // The request-level reader never fails, whatever the type says.
  std::size_t form_offset = 0;
  const web::Values form = web::ReadBodyForm(content_type, Source(body, 0, form_offset));
  fuzz::Check(Held(form) <= body.size(), "the form holds more bytes than the body");
  return 0;
}
