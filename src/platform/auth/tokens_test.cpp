/*
 * Tests the token file from text to lookup, the runner tokens derived from its secret, and the
 * parsing of Authorization values. Most parsing tests feed strings to Keys::Parse; the KeysLoad
 * fixture writes real files in a temporary directory to reach the type, permission and path
 * handling of Keys::Load. The key constants are shared, so the error tests can check that none of
 * them leaks into a message.
 */
#include "platform/auth/tokens.hpp"

#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstdlib>
#include <fstream>
#include <string>

namespace {

constexpr const char* kSecret = "farm-secret-0123456789";
constexpr const char* kAlice = "alice-submit-token-0001";
// Ends in padding, so each test that loads it also covers "=" at a token's end.
constexpr const char* kReader = "reader-token-000000002==";

// One valid file with the layouts the parser must tolerate: a comment, an empty line, an indented
// entry, a CRLF line end and tabs between fields.
std::string GoodFile() {
  return std::string("# the farm's keys\n\n") + "secret " + kSecret + "\n" + "  submit alice " +
         kAlice + "\r\n" + "read\tdash.board-1\t" + kReader + "\n";
}

TEST(KeysParse, TakesTheFileAndFindsEachToken) {
  auto keys = auth::Keys::Parse(GoodFile());
  ASSERT_TRUE(keys) << keys.error().Text();
  EXPECT_TRUE(keys->HasReadTokens());
  auto alice = keys->Find(kAlice);
  ASSERT_TRUE(alice);
  EXPECT_EQ(alice->name, "alice");
  EXPECT_EQ(alice->role, auth::Role::kSubmit);
  auto reader = keys->Find(kReader);
  ASSERT_TRUE(reader);
  EXPECT_EQ(reader->name, "dash.board-1");
  EXPECT_EQ(reader->role, auth::Role::kRead);
  // The secret is not itself a listed token, so presenting it must give no grant.
  EXPECT_FALSE(keys->Find(kSecret));
  // Near misses: one character too many, one too few at the front, and nothing at all.
  EXPECT_FALSE(keys->Find(std::string(kAlice) + "x"));
  EXPECT_FALSE(keys->Find(std::string(kAlice).substr(1)));
  EXPECT_FALSE(keys->Find(""));
}

// The text also lacks a final newline, so the last line must be taken at the end of the input.
TEST(KeysParse, SubmitTokensOnlyLeaveReadsOpen) {
  auto keys = auth::Keys::Parse(std::string("secret ") + kSecret + "\nsubmit ci " + kAlice);
  ASSERT_TRUE(keys) << keys.error().Text();
  EXPECT_FALSE(keys->HasReadTokens());
  EXPECT_TRUE(keys->Find(kAlice));
}

// Each bad line is named by its number, and no word of it is repeated.
TEST(KeysParse, BadLinesAreNamedWithoutTheirWords) {
  struct Case {
    std::string text;
    std::string error;
  };
  const std::string secret = std::string("secret ") + kSecret + "\n";
  const Case cases[] = {
      {"", "no \"secret SECRET\" line"},
      {"# nothing\nsubmit a " + std::string(kAlice) + "\n", "no \"secret SECRET\" line"},
      {"secret short-secret\n", "line 1: the secret is shorter than 16 characters"},
      {"secret\n", "line 1: expected \"secret SECRET\""},
      {"secret " + std::string(kSecret) + " more-words-here\n",
       "line 1: expected \"secret SECRET\""},
      {secret + "\nsecret " + kSecret + "x\n", "line 3: a second secret (the first is on line 1)"},
      {secret + "submit alice\n", "line 2: expected \"submit NAME TOKEN\""},
      {secret + "read alice " + kReader + " extra\n", "line 2: expected \"read NAME TOKEN\""},
      {secret + "submit alice short-token-15c\n",
       "line 2: the token is shorter than 16 characters"},
      {secret + "submit alice " + kAlice + "\"<>\n",
       "line 2: the token has characters other than letters, digits and -._~+/ (and \"=\" at its "
       "end)"},
      {secret + "submit alice token-with=inside-it\n",
       "line 2: the token has characters other than letters, digits and -._~+/ (and \"=\" at its "
       "end)"},
      {secret + "submit al!ce " + kAlice + "\n",
       "line 2: the name is not 1 to 64 letters, digits, \"_\", \"-\" or \".\""},
      {secret + "submit alice " + kAlice + "\nread alice " + kReader + "\n",
       "line 3: the name is already used on line 2"},
      {secret + "submit alice " + kAlice + "\nread bob " + kAlice + "\n",
       "line 3: the token is already listed on line 2"},
      {secret + kAlice + "\n",
       "line 2: expected \"secret SECRET\", \"submit NAME TOKEN\" or \"read NAME TOKEN\""},
      {secret + "Submit alice " + kAlice + "\n",
       "line 2: expected \"secret SECRET\", \"submit NAME TOKEN\" or \"read NAME TOKEN\""},
  };
  for (const Case& c : cases) {
    auto keys = auth::Keys::Parse(c.text);
    ASSERT_FALSE(keys) << c.text;
    EXPECT_EQ(keys.error().Text(), c.error) << c.text;
    // Searches for each key and for the two short words, whichever row is being run.
    for (const char* word : {kSecret, kAlice, kReader, "short-secret", "short-token-15c"}) {
      EXPECT_EQ(keys.error().Text().find(word), std::string::npos) << c.text;
    }
  }
}

TEST(RunnerToken, BindsTheSubjectToTheSecret) {
  auto keys = auth::Keys::Parse(std::string("secret ") + kSecret + "\n");
  // Differs from the first file in the secret alone, so a token refused by it shows that the
  // secret takes part in the result.
  auto other = auth::Keys::Parse(std::string("secret ") + kSecret + "-other\n");
  ASSERT_TRUE(keys && other);
  const std::string token = keys->RunnerToken("42");
  // The fixed form: prefix and HMAC-SHA256("runner token\n42") under the secret.
  EXPECT_EQ(token, "rt1.00d93c41c69d3dd0e88c4348cf6dd15fe2ea15a10cae559d7cd325cb4991bcec");
  EXPECT_TRUE(auth::Keys::LooksLikeRunnerToken(token));
  EXPECT_TRUE(keys->IsRunnerToken(token, "42"));
  EXPECT_FALSE(keys->IsRunnerToken(token, "43"));
  // "420" extends the right subject, which a check of a mere prefix would let through.
  EXPECT_FALSE(keys->IsRunnerToken(token, "420"));
  EXPECT_FALSE(other->IsRunnerToken(token, "42"));
  // One digit short, so the form check turns it away before any HMAC is computed.
  EXPECT_FALSE(keys->IsRunnerToken(token.substr(0, token.size() - 1), "42"));
  // A runner token is not among the listed ones, so the two kinds cannot stand in for each other
  // here.
  EXPECT_FALSE(keys->Find(token));
  EXPECT_FALSE(auth::Keys::LooksLikeRunnerToken(kAlice));
}

// The rows also cover blanks: several or a tab after the scheme are fine, but with none, or with
// nothing behind them, there is no token.
TEST(BearerToken, TakesTheSchemeInAnyCase) {
  struct Case {
    const char* header;
    std::optional<std::string> token;
  };
  const Case cases[] = {
      {"Bearer abc", "abc"},       {"bearer  abc ", "abc"},   {"BEARER\tabc", "abc"},
      {"Bearer", std::nullopt},    {"Bearer ", std::nullopt}, {"Basic abc", std::nullopt},
      {"Bearerabc", std::nullopt}, {"", std::nullopt},
  };
  for (const Case& c : cases) {
    auto token = auth::BearerToken(c.header);
    // The result is a view, so it is copied into a string to compare it with the expected
    // optional.
    EXPECT_EQ(token ? std::optional<std::string>(std::string(*token)) : std::nullopt, c.token)
        << c.header;
  }
}

// The packaged example is inactive as shipped and a valid file once its entry lines are
// uncommented.
TEST(KeysParse, ThePackagedExample) {
  // The test needs this variable to point at the source tree and fails, rather than skips, without
  // it.
  const char* source = std::getenv("MONKEY_SOURCE_DIR");
  ASSERT_NE(source, nullptr);
  std::ifstream in(std::string(source) + "/packaging/tokens.example");
  ASSERT_TRUE(in);
  std::string shipped;
  std::string filled;
  for (std::string line; std::getline(in, line);) {
    shipped += line + "\n";
    for (const char* kind : {"#secret ", "#submit ", "#read "}) {
      // Removes the "#" only where a keyword follows it directly, so explanatory comments with a
      // space after the "#" stay comments. Once it is gone, the later prefixes no longer match, so
      // a line loses one character at most.
      if (line.rfind(kind, 0) == 0) line.erase(0, 1);
    }
    filled += line + "\n";
  }
  auto inactive = auth::Keys::Parse(shipped);
  // As shipped, each entry must still be commented out: an active but valid submit line would give
  // this same error, while a malformed one would give a line error.
  ASSERT_FALSE(inactive);
  EXPECT_EQ(inactive.error().Text(), "no \"secret SECRET\" line");
  auto keys = auth::Keys::Parse(filled);
  ASSERT_TRUE(keys) << keys.error().Text();
  EXPECT_TRUE(keys->Find("REPLACE-WITH-A-LONG-RANDOM-TOKEN"));
  EXPECT_TRUE(keys->HasReadTokens());
}

// Gives each test its own directory and a path in it where no file exists until Write is called,
// which the missing-file test relies on.
class KeysLoad : public ::testing::Test {
 protected:
  void SetUp() override {
    // A writable array, because mkdtemp replaces the X characters in place.
    char dir[] = "/tmp/auth-test.XXXXXX";
    ASSERT_NE(::mkdtemp(dir), nullptr);
    dir_ = dir;
    path_ = dir_ + "/tokens";
  }
  // The file goes first, since rmdir removes only an empty directory. If no file was written, the
  // unlink just fails and is ignored.
  void TearDown() override {
    ::unlink(path_.c_str());
    ::rmdir(dir_.c_str());
  }
  void Write(const std::string& text, mode_t mode) {
    // The temporary stream is closed at the end of this statement, so the text is on file before
    // the mode changes. Setting the mode with chmod keeps the process's umask out of the result.
    std::ofstream(path_) << text;
    ASSERT_EQ(::chmod(path_.c_str(), mode), 0);
  }
  std::string dir_;
  std::string path_;
};

TEST_F(KeysLoad, TakesAFileOnlyItsOwnerCanRead) {
  Write(GoodFile(), 0600);
  auto keys = auth::Keys::Load(path_);
  ASSERT_TRUE(keys) << keys.error().Text();
  EXPECT_TRUE(keys->Find(kAlice));
  // The read-only mode comes last: an ordinary user could not open the file for writing again
  // afterwards.
  Write(GoodFile(), 0400);
  EXPECT_TRUE(auth::Keys::Load(path_));
}

TEST_F(KeysLoad, RefusesAccessForGroupOrOthers) {
  // One bit at a time: group read, others read, group write and others execute. The owner keeps
  // write access in each, so the next round can rewrite the file.
  for (mode_t mode : {0640, 0604, 0620, 0601}) {
    Write(GoodFile(), mode);
    auto keys = auth::Keys::Load(path_);
    ASSERT_FALSE(keys) << mode;
    char octal[8];
    std::snprintf(octal, sizeof octal, "%04o", mode);
    EXPECT_EQ(keys.error().Text(), path_ + ": group or others have access (mode " + octal +
                                       "); it holds secrets: chmod 600 it");
  }
}

TEST_F(KeysLoad, NamesTheFileAndTheLine) {
  // A token alone on a line, its keyword forgotten, is the case where echoing the line would
  // disclose it; the message names the path and the line instead.
  Write(std::string("secret ") + kSecret + "\n" + kAlice + "\n", 0600);
  auto keys = auth::Keys::Load(path_);
  ASSERT_FALSE(keys);
  EXPECT_EQ(keys.error().Text(), path_ +
                                     ": line 2: expected \"secret SECRET\", \"submit NAME "
                                     "TOKEN\" or \"read NAME TOKEN\"");
}

TEST_F(KeysLoad, RefusesAMissingFileOrADirectory) {
  auto missing = auth::Keys::Load(path_);
  ASSERT_FALSE(missing);
  EXPECT_EQ(missing.error().Text(), path_ + ": no such file or directory");
  // A directory can be opened for reading, so this failure comes from the file type check, not
  // from open.
  auto dir = auth::Keys::Load(dir_);
  ASSERT_FALSE(dir);
  EXPECT_EQ(dir.error().Text(), dir_ + ": not a regular file");
}

}  // namespace
