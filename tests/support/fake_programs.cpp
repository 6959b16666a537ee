/*
 * Builds a temporary directory of shell scripts that stand in for real programs, then reads back
 * how they were called. Each generated script writes one record of NUL-terminated fields: `call`,
 * the name, the working directory, the argument count and the arguments. Calls() parses that same
 * layout, so the two must change together. The log is read afresh on each query. The environment
 * helpers change process-wide state and restore the earlier value on destruction, so overlapping
 * ones must end in reverse order.
 */
#include "tests/support/fake_programs.hpp"

#include <sys/stat.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <stdexcept>

namespace support {
namespace {

// A field counts only once its NUL has arrived: `a\0\0b` gives "a" and "", which keeps empty
// arguments, and drops "b".
std::vector<std::string> SplitNul(const std::string& data) {
  std::vector<std::string> fields;
  std::size_t start = 0;
  while (start < data.size()) {
    const std::size_t end = data.find('\0', start);
    if (end == std::string::npos) break;  // a record still being written
    fields.push_back(data.substr(start, end - start));
    start = end + 1;
  }
  return fields;
}

}  // namespace

std::string ShellQuote(const std::string& s) {
  std::string out = "'";
  for (const char c : s) {
    if (c == '\'') {
      // Closes the quotes, adds an escaped quote and reopens them: `it's` becomes `'it'\''s'`.
      out += "'\\''";
    } else {
      out += c;
    }
  }
  out += '\'';
  return out;
}

FakePrograms::FakePrograms() {
  const char* tmp = std::getenv("TMPDIR");
  std::string pattern = std::string(tmp && *tmp ? tmp : "/tmp") + "/monkey-fake-XXXXXX";
  // mkdtemp replaces the X's in place, so `pattern` holds the real name afterwards.
  if (::mkdtemp(pattern.data()) == nullptr) {
    throw std::runtime_error("mkdtemp " + pattern + " failed");
  }
  // Recorded working directories are physical, so compare against the physical path.
  dir_ = std::filesystem::canonical(pattern).string();
}

FakePrograms::~FakePrograms() {
  // The error_code overload reports failure without throwing, which a destructor must not do.
  std::error_code ec;
  std::filesystem::remove_all(dir_, ec);
}

void FakePrograms::AddFile(const std::string& name, const std::string& content, unsigned mode) {
  const std::string path = dir_ + "/" + name;
  {
    std::ofstream out(path, std::ios::binary | std::ios::trunc);
    out << content;
    if (!out) throw std::runtime_error("cannot write " + path);
  }
  if (::chmod(path.c_str(), mode) != 0) throw std::runtime_error("cannot chmod " + path);
}

void FakePrograms::AddScript(const std::string& name, const std::string& body) {
  // The record is gathered in a file named after the shell's process id. /bin/cat and /bin/rm have
  // full paths so that a fake of the same name in PATH is not run instead.
  const std::string script =
      "#!/bin/sh\n"
      "log=\"${MONKEY_FAKE_LOG:-" +
      dir_ +
      "/calls.log}\"\n"
      "{ printf 'call\\0%s\\0%s\\0%s\\0' " +
      ShellQuote(name) +
      " \"$(pwd -P)\" \"$#\"\n"
      "  for a in \"$@\"; do printf '%s\\0' \"$a\"; done; } >\"$log.$$\"\n"
      // One append of the whole record, so that fakes running at once do not interleave.
      "/bin/cat \"$log.$$\" >>\"$log\" && /bin/rm -f \"$log.$$\"\n" +
      body + "\n";
  AddFile(name, script, 0755);
}

void FakePrograms::AddRecorder(const std::string& name, int exit_status) {
  AddScript(name, "exit " + std::to_string(exit_status));
}

std::string FakePrograms::MakeDir(const std::string& name) const {
  const std::string path = dir_ + "/" + name;
  std::filesystem::create_directories(path);
  return path;
}

std::vector<FakeCall> FakePrograms::Calls() const {
  std::ifstream in(dir_ + "/calls.log", std::ios::binary);
  const std::string data((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
  const std::vector<std::string> fields = SplitNul(data);
  std::vector<FakeCall> calls;
  // For the fields call, git, /tmp, 2, a, b the index goes from 0 to 4 past the header, then to 6
  // past the arguments.
  for (std::size_t i = 0; i + 3 < fields.size() && fields[i] == "call";) {
    FakeCall call{fields[i + 1], fields[i + 2], {}};
    const std::size_t argc = std::stoul(fields[i + 3]);
    i += 4;
    if (i + argc > fields.size()) break;
    call.args.assign(fields.begin() + static_cast<std::ptrdiff_t>(i),
                     fields.begin() + static_cast<std::ptrdiff_t>(i + argc));
    i += argc;
    calls.push_back(std::move(call));
  }
  return calls;
}

std::vector<FakeCall> FakePrograms::CallsOf(std::string_view program) const {
  std::vector<FakeCall> out;
  for (FakeCall& call : Calls()) {
    if (call.program == program) out.push_back(std::move(call));
  }
  return out;
}

ScopedEnv::ScopedEnv(std::string name, std::optional<std::string> value) : name_(std::move(name)) {
  // The old value is copied before setenv or unsetenv can invalidate the pointer from getenv.
  if (const char* old = std::getenv(name_.c_str())) old_ = old;
  if (value) {
    ::setenv(name_.c_str(), value->c_str(), 1);
  } else {
    ::unsetenv(name_.c_str());
  }
}

ScopedEnv::~ScopedEnv() {
  if (old_) {
    ::setenv(name_.c_str(), old_->c_str(), 1);
  } else {
    ::unsetenv(name_.c_str());
  }
}

namespace {
// An empty or unset PATH gives `dir` alone, since a trailing colon would add the current directory
// to the search.
std::string PrependedPath(const std::string& dir) {
  const char* old = std::getenv("PATH");
  return old && *old ? dir + ":" + old : dir;
}
}  // namespace

PathPrepend::PathPrepend(const std::string& dir) : ScopedEnv("PATH", PrependedPath(dir)) {}

}  // namespace support
