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
  /// Code 500 with kDatabaseFault for the client, in an HTTP 200 answer; the fault's own text
  /// (it may name the schema, its tables and columns) goes to the request log only.
  static ApiError Database(const core::Error& fault);
};

/// The client's text of a database fault on a route that hides them (Faults::kHidden).
inline constexpr std::string_view kDatabaseFault = "database error";

/// What a route's client reads of a database fault.
enum class Faults {
  kHidden,  ///< ApiError::Database: the fixed text, the detail logged (the feature routes)
  kShown,   ///< ApiError::Of: the fault's own text, nothing logged (the task detail)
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
  /// A connection whose faults answer as `faults` says.
  explicit Connection(Faults faults = Faults::kHidden) : faults_(faults) {}

  /// The connection to dbsql::DSN, opened on the first call (the open's log entry names `loc`);
  /// fails with Fault of the open's failure.
  Result<dbsql::Conn*> Open(core::SourceLocation loc = core::SourceLocation::current());

  /// The answer to a database fault of this request, as its route shows faults.
  ApiError Fault(const core::Error& fault) const;

 private:
  Faults faults_;
  std::optional<dbsql::Conn> conn_;
};

/// A feature route: reads the request, uses the connection if it needs one.
using Handler = std::function<Result<Answer>(web::Context&, Connection&)>;

/// The envelope's bytes: {"code":code,"msg":"msg","data":data}, data already encoded.
std::string Envelope(std::int64_t code, std::string_view msg, std::string_view data);

/// Answers the error: its log text into the request log, its envelope with data null.
void WriteError(web::Context& c, const ApiError& err);

/// The route's web handler: runs `handler` and answers code 200 "success" with its data, or its
/// error (counted in `refusals` when given); the connection, whose faults answer as `faults`
/// says, closes after the answer is written.
web::HandlerFunc Serve(Handler handler, metrics::Counter* refusals = nullptr,
                       Faults faults = Faults::kHidden);

}  // namespace api
