#pragma once

#include <cstddef>
#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "platform/core/result.hpp"
#include "platform/web/form.hpp"
#include "platform/web/handler.hpp"
#include "platform/web/write_error.hpp"

namespace web {

namespace detail {
class Exchange;
}

/// One request and the answer being built for it, plus the position in its handler chain.
/// Lives for one request only; handlers must not keep it, or views into it, after returning.
class Context {
 public:
  /// A context over one request exchange; the engine makes these.
  explicit Context(detail::Exchange& exchange);
  Context(const Context&) = delete;
  Context& operator=(const Context&) = delete;

  /// The request method as received (case-sensitive).
  std::string_view Method() const;
  /// The decoded URL path.
  std::string_view Path() const;
  /// The raw query string, without "?"; empty when there is none.
  std::string_view RawQuery() const;
  /// The request target exactly as received.
  std::string_view Target() const;
  /// The first value of a request header (name case-insensitive), or nullopt when absent.
  std::optional<std::string_view> Header(std::string_view name) const;
  /// All request headers, names as received, in order.
  const std::vector<std::pair<std::string, std::string>>& Headers() const;
  /// "HTTP/1.0" or "HTTP/1.1".
  std::string_view Proto() const;
  /// The first value of a URL query key, or nullopt; the query is parsed once.
  std::optional<std::string> Query(std::string_view key);
  /// The first value of a field of the request body form, or nullopt; the body is read and
  /// parsed once, at the first lookup (urlencoded and multipart/form-data; POST, PUT, PATCH).
  std::optional<std::string> PostForm(std::string_view key);
  /// A route parameter (e.g. "any" of "/swagger/*any"); empty when the route has none.
  std::string_view Param(std::string_view name) const;
  /// The client address: first X-Forwarded-For entry when all entries are IP addresses, else
  /// X-Real-IP when valid, else the peer's IP; empty when the peer's address is no IP.
  std::string ClientIP() const;
  /// The peer's IP address (no port), or empty.
  std::string RemoteIP() const;
  /// Reads request body bytes that no form lookup has taken; 0 at the end of the body. Fails
  /// when the body cannot be read from the connection.
  core::Result<std::size_t> ReadBody(char* buf, std::size_t n);
  /// The body's first `n` bytes (fewer when it is shorter), read if need be but left for the
  /// form and ReadBody; nullopt for a chunked body or once body bytes were taken. `whole` is
  /// set when they are the whole body.
  std::optional<std::string_view> BodyStart(std::size_t n, bool& whole);
  /// The body will not be read: after the answer (which then says so) the connection closes,
  /// without reading the rest of it.
  void LeaveBodyUnread();

  /// Sets the answer's status; ignored (with a debug line) once the answer has been written.
  void Status(int code);
  int StatusCode() const;
  /// Sets an answer header, replacing any earlier value of that name (case-insensitive).
  /// Ignored once the answer has been written.
  void SetHeader(std::string_view name, std::string_view value);
  /// The value of an answer header set so far (name case-insensitive), or nullopt.
  std::optional<std::string_view> ResponseHeader(std::string_view name) const;
  /// Sets the status and writes already encoded JSON, with Content-Type
  /// "application/json; charset=utf-8" unless one is set. Throws WriteError when the client is
  /// gone.
  void JSON(int status, std::string_view encoded_json);
  /// Sets the status and writes the text, with Content-Type "text/plain; charset=utf-8"
  /// unless one is set. Throws WriteError when the client is gone.
  void String(int status, std::string_view text);
  /// Writes body bytes through the answer's 2048-byte buffer; the head goes out with the first
  /// flush. Throws WriteError when the client is gone.
  void Write(std::string_view body_bytes);
  /// Write for the handler's last body bytes: a chunked answer's end can then go out in the same
  /// write. Body bytes written after them are dropped.
  void WriteLast(std::string_view body_bytes);
  /// Fixes the status and headers as they are now, as a write would, without body bytes.
  void WriteHeaderNow();
  /// True once anything of the answer has been written (status fixed).
  bool Written() const;
  /// Runs `work` once the answer has gone out (or could not go out), on the thread that served
  /// the request, which it must not hold up when the route does not block: for work that the
  /// answer neither waits for nor competes with.
  void AfterAnswer(std::function<void()> work);

  /// Runs the remaining handlers of the chain; a middleware calls it to wrap what follows.
  void Next();
  /// Stops the chain: no handler after the current one runs.
  void Abort();
  /// Records an error of this request; the request log prints them.
  void AddError(std::string text);
  const std::vector<std::string>& Errors() const { return errors_; }

  /// The engine's hooks: the chain to run and the route parameters.
  void SetChain(const HandlersChain* chain) { chain_ = chain; }
  void SetParams(std::vector<std::pair<std::string, std::string>> params) {
    params_ = std::move(params);
  }

 private:
  static constexpr std::ptrdiff_t kAbortIndex = 1 << 30;

  detail::Exchange& ex_;
  const HandlersChain* chain_ = nullptr;
  std::ptrdiff_t index_ = -1;
  std::vector<std::pair<std::string, std::string>> params_;
  std::vector<std::string> errors_;
  std::optional<Values> query_;
  std::optional<Values> form_;
};

/// True when `text` is an IPv4 or IPv6 address in textual form.
bool IsIP(std::string_view text);

}  // namespace web
