#pragma once

#include <cstddef>
#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <string_view>

#include "dbsql/replay.hpp"
#include "platform/core/result.hpp"
#include "platform/json/writer.hpp"

namespace crashes {

/// How much evidence (the device's log around a crash) is kept per occurrence.
inline constexpr std::size_t kMaxEvidence = 256u * 1024u;
/// The longest model name and SDK text kept.
inline constexpr std::size_t kModelMax = 255;
inline constexpr std::size_t kSdkMax = 32;

/// The optional fields of a crash report that place it in its monkey run.
struct OccurrenceFields {
  std::int64_t seed = 0;
  std::int64_t round = 0;
  std::int64_t event_index = 0;
  std::int64_t throttle = 0;
  std::int64_t events = 0;
  std::string model;
  std::string sdk;
  /// Text only, within kMaxEvidence (the cut marked).
  std::string evidence;
};

/// A form field by name; nullopt when absent.
using FieldLookup = std::function<std::optional<std::string>(std::string_view)>;

/// Reads seed, round, event_index, throttle, events, model, sdk and evidence: nullopt when none
/// is posted (a report as any runner sends it); else a seed is required, the numbers are strict
/// decimals (round from 1, the others from 0; seed may be negative), and a bad one fails with
/// "<field> error: ...". The evidence is made text (see AsText) and capped.
core::Result<std::optional<OccurrenceFields>> ReadOccurrence(const FieldLookup& field);

/// s as valid UTF-8 text: a byte that starts no valid character and every control character but
/// tab, line feed and carriage return become U+FFFD.
std::string AsText(std::string_view s);

/// The occurrence's fields of a problem's device entry (the writer is inside its object).
void WriteOccurrence(json::Writer& w, const dbsql::Occurrence& o);

/// The replay record of a problem ("replay" object; "flaky": true when it reproduced nothing).
void WriteReplay(json::Writer& w, const dbsql::Replay& r);

}  // namespace crashes
