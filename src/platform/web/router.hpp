#pragma once

#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <unordered_map>
#include <utility>
#include <vector>

#include "platform/web/handler.hpp"

namespace web {

/// The route table: an exact-path map per method plus catch-all patterns ("/swagger/*any").
class Router {
 public:
  /// A route found for a request: its chain and its parameters.
  struct Match {
    const HandlersChain* chain = nullptr;
    std::vector<std::pair<std::string, std::string>> params;
    /// The route's handler may block (database, child processes): it runs off the I/O threads.
    bool may_block = false;
    /// The number the route was added with (the engine's index of its request figures).
    std::size_t tag = 0;
  };

  /// Adds a route. `path` is "/exact/path" or "/prefix/*name". Throws std::invalid_argument
  /// for a path that is neither, or one already registered for the method (a wiring fault).
  void Add(std::string_view method, const std::string& path, HandlersChain chain,
           bool may_block = false, std::size_t tag = 0);
  /// The route of `method` (exact, case-sensitive) matching the decoded `path`, if any.
  std::optional<Match> Find(std::string_view method, std::string_view path) const;
  /// True when at least one route is registered for `method`.
  bool HasMethod(std::string_view method) const;

 private:
  struct Route {
    HandlersChain chain;
    bool may_block = false;
    std::size_t tag = 0;
  };
  struct CatchAll {
    std::string prefix;  // up to and including the slash before "*"
    std::string param;
    Route route;
  };
  struct MethodRoutes {
    std::unordered_map<std::string, Route> exact;
    std::vector<CatchAll> catch_all;  // longest prefix first
  };
  std::map<std::string, MethodRoutes, std::less<>> methods_;
};

/// Cleans a slash-separated path: doubled slashes, "." and ".." segments go; "" gives ".".
std::string CleanPath(std::string_view path);

/// Escapes a decoded path for a URL: letters, digits, "-._~" and "$&+,/:;=@" stay, other bytes
/// become %XX.
std::string EscapePath(std::string_view path);

namespace detail {
/// Where a request for `path` is sent when only the same path with its trailing slash toggled
/// has a route.
struct RedirectTarget {
  std::string new_path;  ///< the decoded path with the forwarded prefix, slash toggled
  std::string escaped;   ///< new_path escaped, not yet cleaned
  std::string query;     ///< "?" and the raw query, or empty
  std::string location;  ///< the Location value: escaped cleaned (trailing slash kept), query
};
/// The redirect for the decoded `path`, the X-Forwarded-Prefix value (empty when absent) and
/// the raw query.
RedirectTarget RedirectLocation(std::string_view path, std::string_view forwarded_prefix,
                                std::string_view raw_query);

/// What becomes of a request that no route matches.
enum class Unrouted {
  kRedirect,  ///< the same path with its trailing slash toggled has a route of the method
  kNotFound,  ///< the not-found chain answers
};
/// The policy for a request of `method` for the decoded `path` without a route of its own: the
/// trailing-slash redirect for a method with routes, except CONNECT and the path "/".
Unrouted UnroutedAction(const Router& router, std::string_view method, std::string_view path);
/// The redirect's status: 301 for GET, 307 for every other method (which keeps its body).
int RedirectStatus(std::string_view method);

/// The answer of the not-found step when the chain wrote nothing and left the status at 404.
inline constexpr std::string_view kNotFoundType = "text/plain";
inline constexpr std::string_view kNotFoundBody = "404 page not found";
}  // namespace detail

}  // namespace web
