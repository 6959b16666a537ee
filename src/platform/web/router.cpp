/*
 * Keeps the routes of each method and decides what happens to a path that has none. A lookup tries
 * the exact path first and then the catch-all prefixes, longest first. When both fail, the path is
 * looked up again with its trailing slash toggled, and a hit leads to a redirect whose address is
 * built with the same toggle. A Match points into the table and no lock guards it, so routes must
 * not be added while lookups run or a Match is in use.
 */
#include "platform/web/router.hpp"

#include <algorithm>
#include <stdexcept>

namespace web {

void Router::Add(std::string_view method, const std::string& path, HandlersChain chain,
                 bool may_block, std::size_t tag) {
  if (path.empty() || path.front() != '/') {
    throw std::invalid_argument("route path must begin with '/': " + path);
  }
  auto it = methods_.find(method);
  // The map compares string_view keys directly, so a string is built only for a method's first
  // route.
  if (it == methods_.end()) it = methods_.emplace(std::string(method), MethodRoutes{}).first;
  MethodRoutes& routes = it->second;
  std::size_t star = path.find('*');
  if (star == std::string::npos) {
    if (!routes.exact.emplace(path, Route{std::move(chain), may_block, tag}).second) {
      throw std::invalid_argument("route registered twice: " + std::string(method) + " " + path);
    }
    return;
  }
  std::string param = path.substr(star + 1);
  if (path[star - 1] != '/' || param.empty() || param.find_first_of("/*") != std::string::npos) {
    throw std::invalid_argument("catch-all must be the last segment, as /prefix/*name: " + path);
  }
  std::string prefix = path.substr(0, star);
  for (const CatchAll& c : routes.catch_all) {
    if (c.prefix == prefix) {
      throw std::invalid_argument("route registered twice: " + std::string(method) + " " + path);
    }
  }
  routes.catch_all.push_back(
      {std::move(prefix), std::move(param), Route{std::move(chain), may_block, tag}});
  std::stable_sort(
      routes.catch_all.begin(), routes.catch_all.end(),
      [](const CatchAll& a, const CatchAll& b) { return a.prefix.size() > b.prefix.size(); });
}

std::optional<Router::Match> Router::Find(std::string_view method, std::string_view path) const {
  auto it = methods_.find(method);
  if (it == methods_.end()) return std::nullopt;
  const MethodRoutes& routes = it->second;
  if (auto exact = routes.exact.find(std::string(path)); exact != routes.exact.end()) {
    return Match{&exact->second.chain, {}, exact->second.may_block, exact->second.tag};
  }
  for (const CatchAll& c : routes.catch_all) {
    // A path shorter than the prefix compares unequal, since substr cuts the count to what is
    // there. "/swagger" therefore does not match "/swagger/".
    if (path.substr(0, c.prefix.size()) == c.prefix) {
      // The parameter keeps the slash that opens the rest: "/swagger/" gives "/".
      return Match{&c.route.chain,
                   {{c.param, std::string(path.substr(c.prefix.size() - 1))}},
                   c.route.may_block,
                   c.route.tag};
    }
  }
  return std::nullopt;
}

bool Router::HasMethod(std::string_view method) const { return methods_.contains(method); }

// Collects the kept segments as views into the input and joins them at the end. "/a/./b/../c"
// keeps a and b, drops b at "..", adds c and gives "/a/c". A trailing slash is lost.
std::string CleanPath(std::string_view path) {
  if (path.empty()) return ".";
  bool rooted = path.front() == '/';
  std::vector<std::string_view> parts;
  std::size_t i = 0;
  while (i < path.size()) {
    std::size_t j = path.find('/', i);
    if (j == std::string_view::npos) j = path.size();
    std::string_view seg = path.substr(i, j - i);
    i = j + 1;
    if (seg.empty() || seg == ".") continue;
    if (seg == "..") {
      // With nothing left to drop, ".." vanishes in a rooted path, so "/../a" gives "/a". A
      // relative path has to keep it, and a kept ".." is not dropped by the next one: "../.."
      // stays as it is.
      if (!parts.empty() && parts.back() != "..") {
        parts.pop_back();
      } else if (!rooted) {
        parts.push_back(seg);
      }
      continue;
    }
    parts.push_back(seg);
  }
  std::string out = rooted ? "/" : "";
  for (std::size_t k = 0; k < parts.size(); ++k) {
    if (k > 0) out += '/';
    out.append(parts[k]);
  }
  // A relative path can cancel itself out, as "a/.." does.
  if (out.empty()) return ".";
  return out;
}

// Expects decoded text: "%" is not among the kept characters, so input that is already escaped
// would be escaped again, "%20" becoming "%2520".
std::string EscapePath(std::string_view path) {
  static constexpr std::string_view kKeep = "-._~$&+,/:;=@";
  static constexpr char kHex[] = "0123456789ABCDEF";
  std::string out;
  out.reserve(path.size());
  for (char c : path) {
    // Where char is signed, a byte above 127 would give a negative index into the hex digits
    // without this cast.
    auto u = static_cast<unsigned char>(c);
    bool alnum = (u >= 'a' && u <= 'z') || (u >= 'A' && u <= 'Z') || (u >= '0' && u <= '9');
    if (alnum || kKeep.find(c) != std::string_view::npos) {
      out += c;
    } else {
      out += '%';
      out += kHex[u >> 4];
      out += kHex[u & 15];
    }
  }
  return out;
}

namespace detail {

RedirectTarget RedirectLocation(std::string_view path, std::string_view forwarded_prefix,
                                std::string_view raw_query) {
  std::string full(path);
  std::string prefix = CleanPath(forwarded_prefix);
  // An empty prefix cleans to ".", which stands for none here. "/app" and "/x" join to "/app//x";
  // the doubled slash stays in new_path and goes when the location is cleaned.
  if (prefix != ".") full = prefix + "/" + full;
  RedirectTarget target;
  target.new_path = full + "/";
  // The size test leaves out a lone "/", which would otherwise become empty and make the back()
  // call below invalid.
  if (full.size() > 1 && full.back() == '/') target.new_path = full.substr(0, full.size() - 1);

  if (!raw_query.empty()) target.query = "?" + std::string(raw_query);
  target.escaped = EscapePath(target.new_path);

  // The location is the new path itself, cleaned with its trailing slash kept, even when a
  // prefix that is not rooted makes it relative.
  std::string url = CleanPath(target.escaped);
  // Cleaning drops the slash that the redirect may exist to add; without it the client would be
  // sent back to the path that has no route.
  if (target.escaped.back() == '/' && url.back() != '/') url += '/';
  // Added after the cleaning, which would otherwise rewrite slashes and dots inside the query.
  url += target.query;
  target.location = std::move(url);
  return target;
}

Unrouted UnroutedAction(const Router& router, std::string_view method, std::string_view path) {
  // The empty test also guards the back() call below, and "/" is left out because its toggled form
  // would be empty.
  if (!router.HasMethod(method) || method == "CONNECT" || path == "/" || path.empty()) {
    return Unrouted::kNotFound;
  }
  std::string other(path);
  if (other.back() == '/') {
    other.pop_back();
  } else {
    other.push_back('/');
  }
  return router.Find(method, other) ? Unrouted::kRedirect : Unrouted::kNotFound;
}

// Clients may turn a POST into a GET on a 301, whereas a 307 keeps the method.
int RedirectStatus(std::string_view method) { return method == "GET" ? 301 : 307; }

}  // namespace detail

}  // namespace web
