#pragma once

#include <cstdint>
#include <string>

#include "platform/core/result.hpp"
#include "tests/support/http_client.hpp"
#include "tests/support/json_parse.hpp"

namespace support {

/// An answer envelope as a test reads it: code, msg, data and the raw body.
struct Envelope {
  std::int64_t code = 0;
  std::string msg;
  JsonValue data;
  std::string raw;
};

/// Reads an answer as an envelope; a failed request, an HTTP status other than 200, a body that
/// is not JSON or keys other than code, msg and data (in that order) fail the test.
Envelope ParseEnvelope(const core::Result<Response>& r);

/// Stores n tasks (packages pkg1..pkgN, status WAITTING) through the task insert of the
/// database named by `dsn`; a failure fails the test.
void SeedTasks(const std::string& dsn, int n);

}  // namespace support
