/*
 * Pins down the exact bytes of the flag set's usage text and the result of parsing many command
 * lines. The parse cases form a table run through one parameterised test, and each case starts
 * from a fresh set that declares a single flag, "env" with the default "test".
 */
#include "platform/flags/flags.hpp"

#include <gtest/gtest.h>

#include <sstream>

namespace flags {
namespace {

// The help text appears byte for byte, without escaping of the non-ASCII characters, while the
// default is quoted.
constexpr char kUsage[] =
    "Usage of ./svc:\n"
    "  -env string\n"
    "    \t测试环境 (default \"test\")\n";

FlagSet EnvFlags() {
  FlagSet set("./svc");
  set.String("env", "test", "测试环境");
  return set;
}

TEST(FlagSetTest, UsageBytes) { EXPECT_EQ(EnvFlags().Usage(), kUsage); }

// "zeta" is declared first but printed last, because the flags are kept in a sorted map. Its help
// text has a line break, so the second line must be indented like the first, and the quote inside
// its default must come out escaped.
TEST(FlagSetTest, UsageSortsNamesQuotesDefaultsAndOmitsEmptyOnes) {
  FlagSet set("prog");
  set.String("zeta", "a\"b", "last\nsecond line");
  set.String("alpha", "", "first");
  EXPECT_EQ(set.Usage(),
            "Usage of prog:\n"
            "  -alpha string\n    \tfirst\n"
            "  -zeta string\n    \tlast\n    \tsecond line (default \"a\\\"b\")\n");
}

struct Case {
  std::vector<std::string> args;
  FlagSet::Outcome outcome;
  std::string env;  // value after parsing (when kOk)
  std::string err;  // bytes written to err
  std::vector<std::string> rest;
  // The command line, each argument a quoted C literal.
  friend void PrintTo(const Case& c, std::ostream* os) {
    *os << "args";
    // GoogleTest finds PrintTo by argument-dependent lookup and uses it to show a failing case.
    // Quoting makes an empty argument visible.
    for (const std::string& arg : c.args) *os << ' ' << ::testing::PrintToString(arg);
  }
};

class ParseTest : public ::testing::TestWithParam<Case> {};

TEST_P(ParseTest, Parses) {
  const Case& c = GetParam();
  FlagSet set = EnvFlags();
  std::ostringstream err;
  EXPECT_EQ(set.Parse(c.args, err), c.outcome);
  EXPECT_EQ(err.str(), c.err);
  // After help or an error the values and the rest are not compared, so those cases leave env and
  // rest empty.
  if (c.outcome == FlagSet::Outcome::kOk) {
    EXPECT_EQ(set.Get("env"), c.env);
    EXPECT_EQ(set.Args(), c.rest);
  }
}

using O = FlagSet::Outcome;
// A std::string, because two character arrays cannot be joined with + in the expected error texts
// below.
const std::string kU = kUsage;

// The value after a bare "-env" is taken whatever it looks like, so "-env -h" stores "-h" and asks
// for no help. "-env=" stores an empty value over the default. Names are case-sensitive, and error
// lines show one minus even where two were typed, as for "--Env=prod".
INSTANTIATE_TEST_SUITE_P(
    CommandLines, ParseTest,
    ::testing::Values(
        Case{{}, O::kOk, "test", "", {}}, Case{{"-env", "prod"}, O::kOk, "prod", "", {}},
        Case{{"-env=prod"}, O::kOk, "prod", "", {}},
        Case{{"--env", "prod"}, O::kOk, "prod", "", {}},
        Case{{"--env=prod"}, O::kOk, "prod", "", {}}, Case{{"-env="}, O::kOk, "", "", {}},
        Case{{"-env=a=b"}, O::kOk, "a=b", "", {}}, Case{{"-env", "-h"}, O::kOk, "-h", "", {}},
        Case{{"-env", ""}, O::kOk, "", "", {}},
        Case{{"-env", "a", "-env", "b"}, O::kOk, "b", "", {}},
        Case{{"-env", "prod", "extra", "-x"}, O::kOk, "prod", "", {"extra", "-x"}},
        Case{{"-", "-env", "prod"}, O::kOk, "test", "", {"-", "-env", "prod"}},
        Case{{"", "-env", "prod"}, O::kOk, "test", "", {"", "-env", "prod"}},
        Case{{"--", "-env", "prod"}, O::kOk, "test", "", {"-env", "prod"}},
        Case{{"-env", "prod", "--", "-x"}, O::kOk, "prod", "", {"-x"}},
        Case{{"-h"}, O::kHelp, "", kU, {}}, Case{{"-help"}, O::kHelp, "", kU, {}},
        Case{{"--h"}, O::kHelp, "", kU, {}}, Case{{"--help"}, O::kHelp, "", kU, {}},
        Case{{"-help=1"}, O::kHelp, "", kU, {}},
        Case{{"-env", "prod", "-h", "-x"}, O::kHelp, "", kU, {}},
        Case{{"-x"}, O::kError, "", "flag provided but not defined: -x\n" + kU, {}},
        Case{{"-x=1"}, O::kError, "", "flag provided but not defined: -x\n" + kU, {}},
        Case{{"--Env=prod"}, O::kError, "", "flag provided but not defined: -Env\n" + kU, {}},
        Case{{"-env"}, O::kError, "", "flag needs an argument: -env\n" + kU, {}},
        Case{{"-env", "a", "--env"}, O::kError, "", "flag needs an argument: -env\n" + kU, {}},
        Case{{"---env", "prod"}, O::kError, "", "bad flag syntax: ---env\n" + kU, {}},
        Case{{"-=x"}, O::kError, "", "bad flag syntax: -=x\n" + kU, {}},
        Case{{"--=x"}, O::kError, "", "bad flag syntax: --=x\n" + kU, {}}));

}  // namespace
}  // namespace flags
