/*
 * Checks the run details posted with a crash and writes stored occurrences and replays as JSON.
 * ReadOccurrence pulls fields through a lookup, stops at the first bad one with a message naming
 * it, and passes the free text through AsText, so that what it hands on is valid UTF-8. The two
 * writers add keys to an object the caller has already opened.
 */
#include "crashes/occurrence.hpp"

#include <limits>

#include "crashes/report.hpp"
#include "platform/text/number.hpp"

namespace crashes {
namespace {

// U+FFFD in UTF-8. It takes three bytes, so replacing a single bad byte makes the text longer.
constexpr std::string_view kReplacement = "\xEF\xBF\xBD";

// The length of the valid UTF-8 character at s[i], or 0 (overlong forms, surrogates and
// values above U+10FFFF are not valid).
std::size_t CharLength(std::string_view s, std::size_t i) {
  const auto b = [&](std::size_t k) { return static_cast<unsigned char>(s[i + k]); };
  const unsigned char c = b(0);
  if (c < 0x80) return 1;
  // Tests the bound before reading, so a character cut off at the end of the text counts as
  // invalid.
  const auto cont = [&](std::size_t k) { return i + k < s.size() && (b(k) & 0xC0) == 0x80; };
  if (c >= 0xC2 && c <= 0xDF) return cont(1) ? 2 : 0;
  if (c >= 0xE0 && c <= 0xEF) {
    if (!cont(1) || !cont(2)) return 0;
    // The second byte decides here: E0 80 80 would be an overlong form of U+0000, and ED A0 80
    // would be the surrogate U+D800.
    if (c == 0xE0 && b(1) < 0xA0) return 0;
    if (c == 0xED && b(1) > 0x9F) return 0;
    return 3;
  }
  if (c >= 0xF0 && c <= 0xF4) {
    if (!cont(1) || !cont(2) || !cont(3)) return 0;
    if (c == 0xF0 && b(1) < 0x90) return 0;
    if (c == 0xF4 && b(1) > 0x8F) return 0;
    return 4;
  }
  return 0;
}

// A strict decimal within [low, high], or "<name> error: ...".
core::Result<std::int64_t> Number(const std::optional<std::string>& text, std::string_view name,
                                  std::int64_t low, std::int64_t high) {
  const auto n = text ? text::ParseDecimal(*text) : core::Result<std::int64_t>::Fail("absent");
  if (!n || *n < low || *n > high) {
    return core::Result<std::int64_t>::Fail(std::string(name) + " error: a whole number from " +
                                            std::to_string(low));
  }
  return *n;
}

}  // namespace

// Control characters other than tab, newline and carriage return are replaced too.
std::string AsText(std::string_view s) {
  std::string out;
  out.reserve(s.size());
  for (std::size_t i = 0; i < s.size();) {
    const std::size_t n = CharLength(s, i);
    const auto c = static_cast<unsigned char>(s[i]);
    if (n == 0 || (n == 1 && ((c < 0x20 && c != '\t' && c != '\n' && c != '\r') || c == 0x7F))) {
      out += kReplacement;
      // Moves on by one byte only, so a broken lead byte does not swallow valid text: E2 followed
      // by "A" gives U+FFFD and then "A".
      ++i;
      continue;
    }
    out.append(s.substr(i, n));
    i += n;
  }
  return out;
}

// Posting none of the fields is a success with an empty optional. As soon as one is present, seed
// becomes mandatory.
core::Result<std::optional<OccurrenceFields>> ReadOccurrence(const FieldLookup& field) {
  using Out = core::Result<std::optional<OccurrenceFields>>;
  static constexpr std::string_view kNames[] = {"seed",   "round", "event_index", "throttle",
                                                "events", "model", "sdk",         "evidence"};
  bool any = false;
  for (const auto name : kNames) any = any || field(name).has_value();
  if (!any) return std::optional<OccurrenceFields>();

  constexpr std::int64_t kMax = std::numeric_limits<std::int64_t>::max();
  OccurrenceFields f;
  const auto seed = field("seed");
  // An absent seed and a malformed one end in the same message.
  const auto parsed_seed = seed ? text::ParseDecimal(*seed) : core::Result<std::int64_t>::Fail("");
  if (!parsed_seed) return Out::Fail("seed error: a whole number, required with the run fields");
  f.seed = *parsed_seed;
  struct Bound {
    std::string_view name;
    std::int64_t low;
    std::int64_t* into;
  };
  for (const Bound& b : {Bound{"round", 1, &f.round}, Bound{"event_index", 0, &f.event_index},
                         Bound{"throttle", 0, &f.throttle}, Bound{"events", 0, &f.events}}) {
    const auto value = field(b.name);
    if (!value) continue;  // unknown to this runner: 0
    const auto n = Number(value, b.name, b.low, kMax);
    if (!n) return Out::Fail(n.error().Text());
    *b.into = *n;
  }
  f.model = field("model").value_or("");
  // The limit applies to the bytes as posted, before AsText can lengthen them.
  if (f.model.size() > kModelMax) return Out::Fail("model error: at most 255 bytes");
  f.model = AsText(f.model);
  f.sdk = field("sdk").value_or("");
  if (f.sdk.size() > kSdkMax) return Out::Fail("sdk error: at most 32 bytes");
  f.sdk = AsText(f.sdk);
  // Capped first, so that a huge post costs no more than the cap; made text after.
  f.evidence = AsText(CapText(field("evidence").value_or(""), kMaxEvidence));
  // AsText can turn one byte into three, so evidence that was within the cap may exceed it again.
  if (f.evidence.size() > kMaxEvidence) f.evidence = CapText(f.evidence, kMaxEvidence);
  return std::optional<OccurrenceFields>(std::move(f));
}

void WriteOccurrence(json::Writer& w, const dbsql::Occurrence& o) {
  w.Key("seed").Int(o.seed);
  w.Key("round").Int(o.round);
  w.Key("event_index").Int(o.event_index);
  w.Key("throttle").Int(o.throttle);
  w.Key("events").Int(o.events);
  w.Key("model").String(o.model);
  w.Key("sdk").String(o.sdk);
  // Only the size of the evidence is written, not its text.
  w.Key("evidence_bytes").Int(o.evidence_bytes);
}

void WriteReplay(json::Writer& w, const dbsql::Replay& r) {
  w.Key("replay").BeginObject();
  w.Key("task_id").Int(r.replay_task_id);
  w.Key("runs").Int(r.runs_done);
  w.Key("reproduced").Int(r.reproduced);
  w.EndObject();
  // Stands beside the "replay" object, not inside it, and is left out rather than written as
  // false.
  if (r.reproduced == 0) w.Key("flaky").Bool(true);
}

}  // namespace crashes
