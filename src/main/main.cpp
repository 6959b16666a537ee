#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <iostream>
#include <memory>
#include <string>
#include <utility>
#include <vector>

#include "dbsql/db.hpp"
#include "devices/scan.hpp"
#include "docs/docs.hpp"
#include "env/config.hpp"
#include "env/env.hpp"
#include "main/routes.hpp"
#include "mappings/mapping.hpp"
#include "platform/auth/tokens.hpp"
#include "platform/flags/flags.hpp"
#include "platform/log/log.hpp"
#include "platform/web/console.hpp"
#include "platform/web/engine.hpp"
#include "platform/web/limits.hpp"
#include "platform/web/mode.hpp"
#include "webhooks/webhooks.hpp"

int main(int argc, char** argv) {
  if (auto err = web::InitModeFromEnv()) {
    std::cerr << err.Text() << "\n";
    return 2;
  }
  if (auto err = docs::Register()) {
    std::cerr << err.Text() << "\n";
    return 2;
  }
  // Tokens are read before anything else starts, so that a bad file leaves no trace of a start.
  service::Setup setup;
  const char* auth_file = std::getenv(std::string(service::kAuthFileVariable).c_str());
  if (auth_file != nullptr && *auth_file != '\0') {
    auto keys = auth::Keys::Load(auth_file);
    if (!keys) {
      std::cerr << service::kAuthFileVariable << ": " << keys.error().Text() << "\n";
      return 2;
    }
    setup.keys = std::make_shared<const auth::Keys>(std::move(*keys));
  }
  // So are the connection limits.
  const auto limits = web::LimitsFromEnv();
  if (!limits) {
    std::cerr << limits.error().Text() << "\n";
    return 2;
  }
  // And what a task may store of crash reports.
  if (auto crash_limits = env::CrashLimitsFromEnv()) {
    setup.crash_limits = *crash_limits;
  } else {
    std::cerr << crash_limits.error().Text() << "\n";
    return 2;
  }
  // And the memory the parsed mapping files may take.
  if (auto cache = env::RetraceCacheBytes()) {
    mappings::SetCacheLimit(*cache);
  } else {
    std::cerr << cache.error().Text() << "\n";
    return 2;
  }
  // And the webhooks: a bad hooks file, or a hook that would reach this service, refuses the
  // start before anything else happens.
  auto hooks = webhooks::SettingsFromEnv(service::kServicePort);
  if (!hooks) {
    std::cerr << hooks.error().Text() << "\n";
    return 2;
  }
  if (*hooks) setup.webhooks = std::make_shared<webhooks::Webhooks>(std::move(**hooks));
  flags::FlagSet flag_set(argc > 0 ? argv[0] : "monkey-service");
  flag_set.String("env", "test", "测试环境");

  // An incomplete configuration is reported once; the migration is then skipped and requests
  // meet the failure of an empty data source, as with an unknown run mode.
  std::string configured;
  if (auto dsn = env::ConfiguredDSN()) {
    configured = *dsn;
    env::InitDB(configured);
  } else {
    logging::Error(dsn.error().Text());
  }

  logging::SetLevel(logging::Level::kDebug);
  logging::SetReportCaller(true);

  const std::vector<std::string> args(argv + (argc > 0 ? 1 : 0), argv + argc);
  switch (flag_set.Parse(args, std::cerr)) {
    case flags::FlagSet::Outcome::kHelp:
      return 0;
    case flags::FlagSet::Outcome::kError:
      return 2;
    case flags::FlagSet::Outcome::kOk:
      break;
  }

  const std::string mode = flag_set.Get("env");
  if (mode == "test") {
    logging::Info("[MODE] dev-test config");
    dbsql::DSN = configured;
  } else if (mode == "prod") {
    logging::Info("[MODE] Prod config");
    dbsql::DSN = configured;
  } else {
    logging::Error("param.env error:", mode);
  }

  if (setup.keys) logging::Info("[AUTH] tokens on, from ", auth_file);
  auto engine = service::BuildEngine(std::move(setup));
  engine->SetLimits(*limits);
  // A stop lets answers in flight finish; runner processes are not ours to end: they report
  // through the API, which answers again after a restart.
  engine->StopOnSignals({SIGTERM, SIGINT}, service::kStopGrace);
  // The device scan is an extension: without MONKEY_DEVICE_SCAN_SECONDS nothing runs in the
  // background and no statement beyond the specified ones is sent.
  if (auto scan = env::ScanSettingsFromEnv(service::kListenAddress)) {
    devices::Scanner::Start(*engine, std::move(*scan));
  } else {
    logging::Error(scan.error().Text());
  }
  // A listener that cannot open is a failure in every mode (the engine itself reports it only
  // in debug mode), and the process says so by its status.
  const auto err = engine->Run(service::kListenAddress);
  if (!err) {
    // Jobs may still run on pool threads: leave without running static destructors under them.
    std::fflush(nullptr);
    std::_Exit(0);
  }
  if (!web::IsDebugMode()) {
    web::WriteErr(std::string(web::kDebugTag) + " [ERROR] " + err.Text() + "\n");
  }
  return 1;
}
