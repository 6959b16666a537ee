#pragma once

#include <chrono>
#include <cstdint>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "platform/core/result.hpp"

namespace outbound {

/// An http or https URL, split as a client needs it.
struct Url {
  bool tls = false;
  std::string host;  ///< a name or an address, IPv6 without its brackets
  std::uint16_t port = 80;
  std::string target;  ///< path and query, "/" at least
};

/// Reads "http://host[:port][/path][?query]" or the same with https. Fails for another scheme, a
/// user part, a fragment, a missing host, a bad port, or characters that are not printable ASCII
/// (so that nothing of it can break a request's head).
core::Result<Url> ParseUrl(std::string_view text);

/// True when the URL's host resolves to an address of this machine (a loopback, an unspecified
/// or an interface address) and its port is `own_port`: a request there would reach the
/// caller itself. Fails when the host does not resolve. Blocks while resolving.
core::Result<bool> NamesThisService(const Url& url, std::uint16_t own_port);

/// One POST to make.
struct Request {
  Url url;
  std::vector<std::pair<std::string, std::string>> headers;
  std::string body;
  std::string content_type = "application/json";
};

/// What came of one POST: the answer's status, or 0 and why none came.
struct Outcome {
  int status = 0;
  std::string error;
};

/// Sends every request at once, each on a connection of its own, and gives their outcomes in
/// the same order once all have an answer's head or failed; none takes longer than `timeout`
/// from the start. https verifies the server's certificate and name against the system's CA
/// store (SSL_CERT_FILE and SSL_CERT_DIR as OpenSSL reads them). Blocks the calling thread (its
/// own event loop does the I/O), so call it where blocking is allowed.
std::vector<Outcome> PostAll(const std::vector<Request>& requests,
                             std::chrono::milliseconds timeout);

}  // namespace outbound
