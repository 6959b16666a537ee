/*
 * Checks ParseDsn on literal texts, without a server: what each accepted form yields and which
 * exact message each malformed one gives. Full examples have their own tests, while address forms
 * and errors are tables run through parameterized suites, so a new case there needs only a new
 * row. Tests of accepted texts assert success before reading the result, because a failed parse
 * holds no Dsn to look at.
 */
#include "platform/sql/dsn.hpp"

#include <gtest/gtest.h>

namespace sql {
namespace {

TEST(ParseDsn, EmptyTextGivesTheClientDefaults) {
  auto dsn = ParseDsn("");
  ASSERT_TRUE(dsn) << dsn.error().Text();
  EXPECT_EQ(dsn->net, "tcp");
  EXPECT_EQ(dsn->host, "127.0.0.1");
  EXPECT_EQ(dsn->port, 3306u);
  EXPECT_EQ(dsn->user, "");
  EXPECT_EQ(dsn->password, "");
  EXPECT_EQ(dsn->database, "");
  EXPECT_TRUE(dsn->charsets.empty());
  EXPECT_TRUE(dsn->session_vars.empty());
}

TEST(ParseDsn, ServiceFormWithAllParts) {
  auto dsn = ParseDsn("root:pa:ss@word@tcp(db.example:3307)/qa?charset=utf8&parseTime=true");
  ASSERT_TRUE(dsn) << dsn.error().Text();
  EXPECT_EQ(dsn->user, "root");
  EXPECT_EQ(dsn->password, "pa:ss@word");  // first ':' splits, last '@' ends the password
  EXPECT_EQ(dsn->host, "db.example");
  EXPECT_EQ(dsn->port, 3307u);
  EXPECT_EQ(dsn->database, "qa");
  EXPECT_EQ(dsn->charsets, std::vector<std::string>{"utf8"});
  EXPECT_TRUE(dsn->parse_time);
  EXPECT_TRUE(dsn->session_vars.empty());
}

// One accepted address form with the host and port expected from it. PrintTo makes the test output
// show the DSN; without it GoogleTest would print the struct's raw bytes.
struct AddressCase {
  const char* dsn;
  const char* host;
  unsigned port;
  friend void PrintTo(const AddressCase& c, std::ostream* os) { *os << c.dsn; }
};

class DsnAddress : public ::testing::TestWithParam<AddressCase> {};

TEST_P(DsnAddress, HostAndPort) {
  auto dsn = ParseDsn(GetParam().dsn);
  ASSERT_TRUE(dsn) << dsn.error().Text();
  EXPECT_EQ(dsn->host, GetParam().host);
  EXPECT_EQ(dsn->port, GetParam().port);
}

// The rows without a port expect 3306, and those without an address also expect 127.0.0.1. The
// bracketed rows check that the colons inside an IPv6 address are not taken for the port
// separator.
INSTANTIATE_TEST_SUITE_P(Forms, DsnAddress,
                         ::testing::Values(AddressCase{"u@tcp(h)/d", "h", 3306},
                                           AddressCase{"u@tcp(h:1)/d", "h", 1},
                                           AddressCase{"u@tcp([::1]:3310)/d", "::1", 3310},
                                           AddressCase{"u@tcp([::1])/d", "::1", 3306},
                                           AddressCase{"/d", "127.0.0.1", 3306},
                                           AddressCase{"u@tcp/d", "127.0.0.1", 3306},
                                           AddressCase{"u:p@/d", "127.0.0.1", 3306}));

// Combines the known parameters with two that become session variables. The doubled '&' must add
// no entry and `loc` must be accepted without becoming a variable, which is why exactly two are
// expected.
TEST(ParseDsn, ParametersKnownAndPassedThrough) {
  auto dsn = ParseDsn(
      "u:p@tcp(h:1)/my%20db?charset=utf8mb4,utf8&timeout=1500ms&readTimeout=2s&loc=Local&"
      "sql_mode=%27TRADITIONAL%27&&wait_timeout=60");
  ASSERT_TRUE(dsn) << dsn.error().Text();
  EXPECT_EQ(dsn->database, "my db");
  EXPECT_EQ(dsn->charsets, (std::vector<std::string>{"utf8mb4", "utf8"}));
  // 1500 ms is 1.5 s, which becomes 2.
  EXPECT_EQ(dsn->connect_timeout_s, 2u);  // rounded up
  EXPECT_EQ(dsn->read_timeout_s, 2u);
  // Asserted rather than expected, since the next checks index into the vector.
  ASSERT_EQ(dsn->session_vars.size(), 2u);
  EXPECT_EQ(dsn->session_vars[0],
            (std::pair<std::string, std::string>{"sql_mode", "'TRADITIONAL'"}));
  EXPECT_EQ(dsn->session_vars[1], (std::pair<std::string, std::string>{"wait_timeout", "60"}));
}

// The path has slashes of its own, so this also checks that the split happens at the last one.
TEST(ParseDsn, UnixSocket) {
  auto dsn = ParseDsn("u:p@unix(/run/db.sock)/d");
  ASSERT_TRUE(dsn) << dsn.error().Text();
  EXPECT_EQ(dsn->net, "unix");
  EXPECT_EQ(dsn->socket, "/run/db.sock");
}

// A malformed text with the complete error message it must produce, prefix included.
struct BadCase {
  const char* dsn;
  const char* error;
  friend void PrintTo(const BadCase& c, std::ostream* os) { *os << c.dsn; }
};

class DsnMalformed : public ::testing::TestWithParam<BadCase> {};

TEST_P(DsnMalformed, FailsWithoutQuotingThePassword) {
  auto dsn = ParseDsn(GetParam().dsn);
  ASSERT_FALSE(dsn);
  EXPECT_EQ(dsn.error().Text(), GetParam().error);
  // Kept apart from the exact comparison, so a row whose expected message contained the password
  // would still fail.
  EXPECT_EQ(dsn.error().Text().find("s3cret"), std::string::npos);
}

// Each row breaks one rule and carries the same password, which the test searches for. The "a%3Db"
// row shows that parameter names are not decoded, and 70000 is a well-formed number that fails
// only on the port range.
INSTANTIATE_TEST_SUITE_P(
    Texts, DsnMalformed,
    ::testing::Values(
        BadCase{"root:s3cret@tcp(h:1)",
                "invalid DSN: missing the slash separating the database name"},
        BadCase{"root:s3cret@tcp(h:1/qa",
                "invalid DSN: network address not terminated (missing closing brace)"},
        BadCase{"root:s3cret@tcp(h:port)/qa", "invalid DSN: invalid port"},
        BadCase{"root:s3cret@tcp(h:70000)/qa", "invalid DSN: invalid port"},
        BadCase{"root:s3cret@udp(h:1)/qa", "invalid DSN: unknown network type udp"},
        BadCase{"root:s3cret@tcp(h:1)/q%zz", "invalid DSN: invalid escape in the database name"},
        BadCase{"root:s3cret@tcp(h:1)/qa?parseTime=maybe",
                "invalid DSN: invalid bool value for parseTime"},
        BadCase{"root:s3cret@tcp(h:1)/qa?timeout=soon",
                "invalid DSN: invalid duration for timeout"},
        BadCase{"root:s3cret@tcp(h:1)/qa?charset=utf8;drop", "invalid DSN: invalid charset"},
        BadCase{"root:s3cret@tcp(h:1)/qa?a%3Db=1", "invalid DSN: invalid parameter name a%3Db"},
        BadCase{"root:s3cret@tcp(h:1)/qa?x;y=1", "invalid DSN: invalid parameter name x;y"},
        BadCase{"root:s3cret@tcp(h:1)/qa?flag", "invalid DSN: parameter without a value: flag"}));

}  // namespace
}  // namespace sql
