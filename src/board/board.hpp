#pragma once

#include <string_view>

#include "platform/web/context.hpp"

namespace board {

/// The policy every board answer carries: its own script, style and data calls only, no
/// plug-ins, no framing, no forms sent elsewhere.
inline constexpr std::string_view kContentSecurityPolicy =
    "default-src 'none'; script-src 'self'; style-src 'self'; img-src 'self'; "
    "connect-src 'self'; form-action 'self'; base-uri 'none'; frame-ancestors 'none'";

/// The handler for GET "/board/*any": with X-Frame-Options DENY and kContentSecurityPolicy, the page for "/board/" and "/board/index.html", the
/// board's script and style sheet by name (entity tags, conditional requests and ranges, as the
/// viewer's files), 404 "Not Found" for anything else. The files are loaded when this is called.
web::HandlerFunc Handler();

}  // namespace board
