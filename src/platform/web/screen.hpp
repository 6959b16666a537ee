#pragma once

#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

namespace web {

/// A request as its head shows it, before its body is read.
struct RequestHead {
  std::string_view method;
  std::string_view path;
  std::string_view raw_query;
  const std::vector<std::pair<std::string, std::string>>* headers = nullptr;
  /// Once the screen asked for it (Screening::kPeek): the body's first bytes, at most the
  /// engine's peek size, when the body's length is declared; nullopt for a chunked body.
  std::optional<std::string_view> body_start;
  /// True when body_start is the whole body.
  bool body_whole = false;
  /// True once the screen asked for the body's first bytes (body_start is then as read).
  bool body_asked = false;

  /// The first value of a request header (name case-insensitive), or nullopt.
  std::optional<std::string_view> Header(std::string_view name) const;
};

/// What a screen makes of a request head.
enum class Screening {
  kPass,    ///< serve it as usual
  kRefuse,  ///< its chain refuses it without reading the body: serve it at once, body unread
  kPeek,    ///< ask again with the body's first bytes
};

/// Runs on an I/O thread once a head is read, before the body: must not block.
using Screen = std::function<Screening(const RequestHead&)>;

}  // namespace web
