/*
 * Hands out initialised answer envelopes and serves a status request that writes its JSON before
 * it blocks on a bash child.
 */
#include "controllers/general.hpp"

#include <string>
#include <vector>

#include "platform/log/log.hpp"
#include "platform/process/process.hpp"

namespace controllers {

models::Response NewResponse() {
  models::Response r;
  r.Init();
  return r;
}

void Test(web::Context& c) {
  c.JSON(200, R"({"status":"ok"})");
  const std::vector<std::string> args = {"-c", std::string(kDiagnosticCommand)};
  if (auto err = process::Run("bash", args)) logging::Error(err.Text());
}

}  // namespace controllers
