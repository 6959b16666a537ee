#pragma once

#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <string_view>

#include "dbsql/db.hpp"
#include "platform/core/result.hpp"
#include "platform/core/source_location.hpp"
#include "platform/json/writer.hpp"
#include "platform/metrics/metrics.hpp"
#include "platform/web/context.hpp"
#include "platform/web/handler.hpp"

// The shape of the feature routes: a handler gives its answer's data or an ApiError, and Serve
// writes either in the envelope {"code":...,"msg":...,"data":...}.
namespace api {

/// A refused or failed request: what the client reads apart from what the request log records.
struct ApiError {
  int status = 200;         ///< the answer's HTTP status
  std::int64_t code = 500;  ///< the envelope's "code"
  std::string msg;          ///< the client's text, the envelope's "msg"
  std::string log;          ///< an error of the request for the request log; empty: none

  /// Code 500 with `msg` for the client, in an HTTP 200 answer; nothing logged.
  static ApiError Of(std::string msg);
  /// Code 500 with the failure's text for the client; nothing logged.
  static ApiError Of(const core::Error& err);
};

/// A value or the request's ApiError.
template <class T>
using Result = core::Result<T, ApiError>;

/// A success answer's data, already encoded as JSON.
struct Answer {
  std::string data;
};

/// The answer of a value that has a json WriteJson (a record, a page).
template <class T>
Answer JsonAnswer(const T& value) {
  json::Writer w;
  WriteJson(w, value);
  return {w.Take()};
}

/// The request's database connection: opened at the first Open, closed when the request ends.
class Connection {
 public:
  /// The connection to dbsql::DSN, opened on the first call (the open's log entry names `loc`);
  /// fails with the open's text for the client.
  Result<dbsql::Conn*> Open(core::SourceLocation loc = core::SourceLocation::current());

 private:
  std::optional<dbsql::Conn> conn_;
};

/// A feature route: reads the request, uses the connection if it needs one.
using Handler = std::function<Result<Answer>(web::Context&, Connection&)>;

/// The envelope's bytes: {"code":code,"msg":"msg","data":data}, data already encoded.
std::string Envelope(std::int64_t code, std::string_view msg, std::string_view data);

/// Answers the error: its log text into the request log, its envelope with data null.
void WriteError(web::Context& c, const ApiError& err);

/// The route's web handler: runs `handler` and answers code 200 "success" with its data, or its
/// error (counted in `refusals` when given); the connection closes after the answer is written.
web::HandlerFunc Serve(Handler handler, metrics::Counter* refusals = nullptr);

}  // namespace api
