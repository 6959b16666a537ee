#pragma once

#include <string>
#include <string_view>

#include "platform/core/result.hpp"
#include "models/http.hpp"
#include "platform/web/context.hpp"

namespace controllers {

/// A new answer envelope: code 500, msg "none", data null.
models::Response NewResponse();

/// The msg of an extension route's answer to a database fault: the fault's own text may name
/// the schema, its tables and columns, so it goes to the log only.
inline constexpr std::string_view kDatabaseFault = "database error";

/// Logs `fault` (one error line naming `route`) and gives kDatabaseFault for the answer.
std::string DatabaseFault(std::string_view route, const core::Error& fault);

/// The shell command of the diagnostic run; fixed, nothing of the request enters it.
inline constexpr std::string_view kDiagnosticCommand =
    "cd /home/app/fuzzbay && python3 main_run.py -package music.korvel.live";

/// GET /test: answers {"status":"ok"}, then runs the runner once against the diagnostic package
/// and waits for it; a failed run is only logged. The answer reaches the client when the run ends.
void Test(web::Context& c);

}  // namespace controllers
