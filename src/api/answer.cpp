#include "api/answer.hpp"

#include <utility>

namespace api {

ApiError ApiError::Of(std::string msg) {
  ApiError e;
  e.msg = std::move(msg);
  return e;
}

ApiError ApiError::Of(const core::Error& err) { return Of(err.Text()); }

ApiError ApiError::Database(const core::Error& fault) {
  ApiError e = Of(std::string(kDatabaseFault));
  e.log = "database fault: " + fault.Text();
  return e;
}

Result<dbsql::Conn*> Connection::Open(core::SourceLocation loc) {
  if (!conn_) {
    auto opened = dbsql::GetConn(dbsql::DSN, loc);
    if (!opened) return Fault(opened.error());
    conn_ = std::move(*opened);
  }
  return &*conn_;
}

ApiError Connection::Fault(const core::Error& fault) const {
  return faults_ == Faults::kHidden ? ApiError::Database(fault) : ApiError::Of(fault);
}

std::string Envelope(std::int64_t code, std::string_view msg, std::string_view data) {
  json::Writer w;
  w.BeginObject().Key("code").Int(code).Key("msg").String(msg).Key("data").Raw(data).EndObject();
  return w.Take();
}

void WriteError(web::Context& c, const ApiError& err) {
  if (!err.log.empty()) c.AddError(err.log);
  c.JSON(err.status, Envelope(err.code, err.msg, "null"));
}

web::HandlerFunc Serve(Handler handler, metrics::Counter* refusals, Faults faults) {
  return [handler = std::move(handler), refusals, faults](web::Context& c) {
    Connection db(faults);
    const auto answer = handler(c, db);
    if (!answer) {
      if (refusals != nullptr) refusals->Add();
      return WriteError(c, answer.error());
    }
    c.JSON(200, Envelope(200, "success", answer->data));
  };
}

}  // namespace api
