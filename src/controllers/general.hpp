#pragma once

#include <string_view>

#include "models/http.hpp"
#include "platform/web/context.hpp"

namespace controllers {

/// A new answer envelope: code 500, msg "none", data null.
models::Response NewResponse();

/// The shell command of the diagnostic run; fixed, nothing of the request enters it.
inline constexpr std::string_view kDiagnosticCommand =
    "cd /home/app/fuzzbay && python3 main_run.py -package music.korvel.live";

/// GET /test: answers {"status":"ok"}, then runs the runner once against the diagnostic package
/// and waits for it; a failed run is only logged. The answer reaches the client when the run ends.
void Test(web::Context& c);

}  // namespace controllers
