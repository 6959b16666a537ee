/*
 * Sends the framework's output through one sink per standard stream, each created at its first
 * use. The writers and the test redirections go through the same two objects, so a capture set for
 * a test sees the later writes.
 */
#include "platform/web/console.hpp"

#include <utility>

#include "platform/output/sink.hpp"

namespace web {
namespace {

// Never destroyed: detached threads may still write while the process exits.
output::Sink& Out() {
  // A local static is initialised once even when several threads make the first call together.
  static output::Sink* const sink = new output::Sink(output::Stream::kStdout);
  return *sink;
}
output::Sink& Err() {
  static output::Sink* const sink = new output::Sink(output::Stream::kStderr);
  return *sink;
}

}  // namespace

void WriteOut(std::string_view bytes) { Out().Write(bytes); }
void WriteErr(std::string_view bytes) { Err().Write(bytes); }

OutputSink SetOutputForTest(OutputSink sink) { return Out().SetCaptureForTest(std::move(sink)); }

OutputSink SetErrorOutputForTest(OutputSink sink) {
  return Err().SetCaptureForTest(std::move(sink));
}

bool OutputIsTerminal() { return Out().IsTerminal(); }

}  // namespace web
