// The real executable as a child process: command line, run mode, listening and mode setting.
#include <gtest/gtest.h>

#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cstdlib>
#include <optional>

#include "tests/support/service_process.hpp"

namespace {

using support::ServiceProcess;
using Env = std::map<std::string, std::optional<std::string>>;

// No test hands a port to the child, so this has to match the one the service listens on by
// itself. Two children cannot hold it together, which is why the tests below run them one after
// another.
constexpr int kPort = 6364;
const std::string kBin = MONKEY_SERVICE_BIN;

// The usage text names the program by the path it was started with, hence kBin. The whitespace
// matters, because the callers compare it byte for byte.
std::string Usage() {
  return "Usage of " + kBin + ":\n  -env string\n    \t测试环境 (default \"test\")\n";
}

// A database that refuses connections at once: the migration fails fast and start-up goes on.
Env Unreachable() {
  // std::nullopt marks a variable that the child must not see, as the missing-host test below
  // relies on. An explicit entry keeps a value exported in the developer's shell from changing the
  // outcome.
  return {{"MONKEY_DB_HOST", "127.0.0.1"},
          {"MONKEY_DB_PORT", "1"},
          {"MONKEY_DB_PASSWORD", "unused-secret"},
          {"MONKEY_DB_PASSWORD_FILE", std::nullopt},
          {"MONKEY_HTTP_MODE", std::nullopt}};
}

TEST(StartupCommandLine, HelpAndErrors) {
  struct Case {
    std::vector<std::string> args;
    int status;
    std::string first_line;  // before the usage text; empty for help
  } cases[] = {
      {{"-h"}, 0, ""},
      {{"--help"}, 0, ""},
      {{"-help"}, 0, ""},
      {{"-x"}, 2, "flag provided but not defined: -x\n"},
      {{"-x=1"}, 2, "flag provided but not defined: -x\n"},
      {{"-env"}, 2, "flag needs an argument: -env\n"},
      {{"---env", "prod"}, 2, "bad flag syntax: ---env\n"},
  };
  for (const auto& c : cases) {
    ServiceProcess p(kBin, c.args, Unreachable());
    EXPECT_EQ(p.Wait(), c.status) << c.args[0];
    const std::string err = p.Stderr();
    // The expected text is matched as the tail of stderr, since other output may come before it.
    // For -x it is the "flag provided but not defined: -x" line followed directly by the usage.
    const std::string want = c.first_line + Usage();
    // Without this check the unsigned subtraction below would wrap around on short output and
    // substr would throw.
    ASSERT_GE(err.size(), want.size()) << err;
    EXPECT_EQ(err.substr(err.size() - want.size()), want) << c.args[0];
    // The migration ran first and failed against the closed port.
    EXPECT_NE(p.Stdout().find("failed to initialize database"), std::string::npos) << p.Stdout();
    EXPECT_EQ(err.find("unused-secret"), std::string::npos);
    EXPECT_EQ(p.Stdout().find("unused-secret"), std::string::npos);
  }
}

// An unknown -env value is an error line and no more: the service still has to reach the listening
// state in the last three cases. The value is taken exactly, so "Test" and "prod " with its
// trailing space are both refused.
TEST(StartupRunMode, ModeLinesAndStillListens) {
  struct Case {
    std::vector<std::string> args;
    std::string line;
  } cases[] = {
      {{}, "level=info msg=\"[MODE] dev-test config\""},
      {{"--env=prod"}, "level=info msg=\"[MODE] Prod config\""},
      {{"-env", "prod", "extra"}, "level=info msg=\"[MODE] Prod config\""},
      {{"-env="}, "level=error msg=\"param.env error:\""},
      {{"-env", "Test"}, "level=error msg=\"param.env error:Test\""},
      {{"-env", "prod "}, "level=error msg=\"param.env error:prod \""},
  };
  for (const auto& c : cases) {
    ServiceProcess p(kBin, c.args, Unreachable());
    ASSERT_TRUE(p.WaitListening(kPort)) << p.Stderr();
    // The next case starts another child on the same port, so this one has to give it up first.
    p.Stop();
    const std::string err = p.Stderr();
    EXPECT_NE(err.find(c.line), std::string::npos) << err;
    EXPECT_NE(err.find("func=main file="), std::string::npos) << err;
  }
}

TEST(StartupListen, TakenPortExitsOneWithErrorLine) {
  const int fd = socket(AF_INET, SOCK_STREAM, 0);
  int one = 1;
  // Lets the bind succeed even when connections from earlier tests linger in TIME_WAIT on this
  // port.
  setsockopt(fd, SOL_SOCKET, SO_REUSEADDR, &one, sizeof one);
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  addr.sin_port = htons(kPort);
  addr.sin_addr.s_addr = htonl(INADDR_ANY);
  ASSERT_EQ(bind(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr), 0);
  // Listening, and not just binding, is what keeps the port taken: Linux lets two sockets that
  // both set SO_REUSEADDR share a port as long as neither listens.
  ASSERT_EQ(listen(fd, 1), 0);
  for (const char* mode : {"debug", "release"}) {
    Env env = Unreachable();
    env["MONKEY_HTTP_MODE"] = mode;
    ServiceProcess p(kBin, {}, env);
    EXPECT_EQ(p.Wait(), 1) << mode;
    const std::string err = p.Stderr();
    EXPECT_NE(err.find(" [ERROR] "), std::string::npos) << mode << ": " << err;
    EXPECT_NE(err.find(":6364"), std::string::npos) << mode << ": " << err;
  }
  close(fd);
}

TEST(StartupMode, BadHttpModeStopsBeforeMigration) {
  Env env = Unreachable();
  env["MONKEY_HTTP_MODE"] = "verbose";
  ServiceProcess p(kBin, {}, env);
  EXPECT_EQ(p.Wait(), 2);
  const std::string err = p.Stderr();
  for (const char* word : {"verbose", "debug", "release", "test"}) {
    EXPECT_NE(err.find(word), std::string::npos) << err;
  }
  // A failed migration reports on stdout, as the command line test shows, so empty stdout means
  // that the bad mode ended the process before the migration.
  EXPECT_EQ(p.Stdout(), "");
}

TEST(StartupConfig, MissingHostIsNamedAndServiceStillServes) {
  Env env = Unreachable();
  // Overrides the entry from Unreachable(), so the host is absent and not merely unreachable. The
  // message has to name the variable, yet the service goes on to listen.
  env["MONKEY_DB_HOST"] = std::nullopt;
  ServiceProcess p(kBin, {}, env);
  ASSERT_TRUE(p.WaitListening(kPort)) << p.Stderr();
  p.Stop();
  EXPECT_NE(p.Stderr().find("MONKEY_DB_HOST"), std::string::npos) << p.Stderr();
  EXPECT_EQ(p.Stderr().find("unused-secret"), std::string::npos);
}

}  // namespace
