// Path cleaning and the redirect target. Input: the decoded path, then "\n" and the
// X-Forwarded-Prefix value, then "\n" and the raw query.
#include <cstdint>
#include <string>

#include "platform/web/form.hpp"
#include "platform/web/router.hpp"
#include "tests/fuzz/fuzz_support.hpp"

namespace {

// Checks properties of the result instead of comparing it with a second implementation, so it
// holds for any bytes given as a path or as a prefix.
void CheckClean(std::string_view in) {
  const std::string out = web::CleanPath(in);
  fuzz::Check(!out.empty(), "CleanPath gave an empty path");
  fuzz::Check(web::CleanPath(out) == out, "CleanPath is not idempotent");
  const bool rooted = !in.empty() && in.front() == '/';
  fuzz::Check(rooted == (out.front() == '/'), "CleanPath changed whether the path is rooted");
  // An empty path must still give a non-empty result, hence the one byte allowed for input of size
  // 0.
  fuzz::Check(out.size() <= std::max<std::size_t>(in.size(), 1), "CleanPath made the path longer");
  fuzz::Check(out.find("//") == std::string::npos, "doubled slash left");
  fuzz::Check(out == "/" || out.back() != '/', "trailing slash left");
  // No "." segment except a lone "."; ".." only where an unrooted path climbs out.
  bool climbing = !rooted;
  std::string_view rest = out;
  if (rooted) rest.remove_prefix(1);
  // In "../../a" both climbs come while climbing is still true, and "a" then clears it. "a/.."
  // would fail, and so would "/..", since a rooted path starts with climbing false.
  for (std::string_view seg : fuzz::Split(rest, '/')) {
    if (seg == ".") fuzz::Check(out == ".", "\".\" segment left");
    if (seg == "..") {
      fuzz::Check(climbing, "\"..\" segment left below a name or the root");
    } else {
      climbing = false;
    }
  }
}

// '%' is let through because escapes are built from it. '?' and '#' are not, as either would end
// the path part of a URL.
bool UrlSafe(char c) {
  auto u = static_cast<unsigned char>(c);
  return (u >= 'a' && u <= 'z') || (u >= 'A' && u <= 'Z') || (u >= '0' && u <= '9') ||
         std::string_view("-._~$&+,/:;=@%").find(c) != std::string_view::npos;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  fuzz::HeapMeter meter(size);
  std::string_view rest = fuzz::AsText(data, size);
  const std::string_view path = fuzz::TakeUntil(rest, '\n');
  const std::string_view prefix = fuzz::TakeUntil(rest, '\n');
  const std::string_view query = rest;

  CheckClean(path);
  CheckClean(prefix);

  const web::detail::RedirectTarget target = web::detail::RedirectLocation(path, prefix, query);
  const std::string& location = target.location;
  // An empty query adds no "?" at all.
  const std::string suffix = query.empty() ? std::string() : "?" + std::string(query);
  fuzz::Check(location.size() >= suffix.size() &&
                  location.compare(location.size() - suffix.size(), suffix.size(), suffix) == 0,
              "the location does not end with the query");
  // Cut off by length and not at a "?", so a query holding further question marks does no harm.
  const std::string_view where(location.data(), location.size() - suffix.size());
  fuzz::Check(!where.empty(), "the location has no path");
  for (char c : where) fuzz::Check(UrlSafe(c), "unescaped byte in the location path");

  // The new path toggles the trailing slash of the (prefixed) path.
  const std::string& new_path = target.new_path;
  fuzz::Check(!new_path.empty(), "empty new path");
  std::string prefixed(path);
  // A prefix that cleans to "." counts as none. Prefix "/api" with path "/x/" gives "/api//x/";
  // the doubled slash stays in the new path and goes only when the location is cleaned.
  if (web::CleanPath(prefix) != ".") prefixed = web::CleanPath(prefix) + "/" + prefixed;
  // The size test keeps "/" from being cut to nothing: it takes the other branch and becomes "//".
  if (prefixed.size() > 1 && prefixed.back() == '/') {
    fuzz::Check(new_path + "/" == prefixed, "trailing slash not dropped");
  } else {
    fuzz::Check(new_path == prefixed + "/", "trailing slash not added");
  }

  // The location is that path cleaned and escaped, its trailing slash kept.
  std::string want = web::CleanPath(new_path);
  // Cleaning drops a trailing slash except on the root, so it is put back here: "/x/" cleans to
  // "/x" and becomes "/x/" again, while "//" cleans to "/" and gets no second one.
  if (new_path.back() == '/' && want.back() != '/') want += '/';
  const auto decoded = web::PathUnescape(where);
  fuzz::Check(decoded && *decoded == want, "the location is not the cleaned new path");
  std::string clean_where = web::CleanPath(where);
  if (where.back() == '/' && clean_where.back() != '/') clean_where += '/';
  fuzz::Check(clean_where == where, "the location path is not clean");
  return 0;
}
