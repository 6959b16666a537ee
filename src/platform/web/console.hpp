#pragma once

#include <functional>
#include <string_view>

namespace web {

/// Writes bytes to standard output (or the test sink) in one write call.
void WriteOut(std::string_view bytes);
/// Writes bytes to standard error (or the test sink) in one write call.
void WriteErr(std::string_view bytes);

/// A replacement for one of the output streams.
using OutputSink = std::function<void(std::string_view)>;
/// Redirects everything the framework writes to standard output (request log, debug lines) to
/// `sink`; an empty function restores standard output. Gives the sink it replaces. For tests.
OutputSink SetOutputForTest(OutputSink sink);
/// Same for standard error (fault reports, the listen-failure line). For tests.
OutputSink SetErrorOutputForTest(OutputSink sink);

/// True when standard output is a terminal.
bool OutputIsTerminal();

}  // namespace web
