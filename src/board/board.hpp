#pragma once

#include <string_view>

#include "platform/web/context.hpp"

namespace board {

/// The handler for GET "/board/*any": the page for "/board/" and "/board/index.html", the
/// board's script and style sheet by name (entity tags, conditional requests and ranges, as the
/// viewer's files), 404 "Not Found" for anything else. The files are loaded when this is called.
web::HandlerFunc Handler();

}  // namespace board
