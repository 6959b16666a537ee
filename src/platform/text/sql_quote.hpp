#pragma once

#include <string>
#include <string_view>

namespace text {

/// A MySQL identifier in backquotes, an inner backquote doubled: a`b -> `a``b`.
std::string QuoteSqlIdentifier(std::string_view name);

/// A MySQL string literal in single quotes, a backslash before each inner quote: it's ->
/// 'it\'s'. Other bytes are kept as they are (the statement log and column comments).
std::string QuoteSqlString(std::string_view s);

}  // namespace text
