// Mapping files over real HTTP against the real MariaDB: an upload streams into the shared
// tables once per content, a bad file stores nothing, another file replaces a version's
// mapping; a report sent to another service on the same database is retraced with it, keyed by
// the v2 rule, and known to a problem stored by the v1 rule.
#include <gtest/gtest.h>

#include <memory>
#include <vector>

#include "crashes/report.hpp"
#include "dbsql/db.hpp"
#include "env/env.hpp"
#include "main/routes.hpp"
#include "mappings/mapping.hpp"
#include "platform/crypto/crypto.hpp"
#include "platform/metrics/metrics.hpp"
#include "platform/sql/db.hpp"
#include "platform/web/engine.hpp"
#include "platform/web/mode.hpp"
#include "tests/support/http_client.hpp"
#include "tests/support/json_parse.hpp"
#include "tests/support/scratch_db.hpp"
#include "tests/support/task_fixtures.hpp"

namespace {

using support::Envelope;
using support::JsonValue;

const std::string kMapping =
    "# {\"id\":\"com.android.tools.r8.mapping\",\"version\":\"2.2\"}\n"
    "com.example.app.ui.Adapter -> a.b.c:\n"
    "# {\"id\":\"sourceFile\",\"fileName\":\"Adapter.kt\"}\n"
    "    1:1:void bind():57:57 -> a\n"
    "com.example.app.MainActivity -> a.b.d:\n"
    "# {\"id\":\"sourceFile\",\"fileName\":\"MainActivity.kt\"}\n"
    "    1:1:void onCreate(android.os.Bundle):31:31 -> b\n"
    "com.example.app.BrokenState -> a.b.e:\n";

// The same bug in the release build (obfuscated) and in the debug build (plain).
const std::string kObfuscated =
    "// CRASH: com.example.app (pid 4242)\n"
    "// Short Msg: a.b.e\n"
    "// Long Msg: a.b.e: broken\n"
    "// a.b.e: broken\n"
    "// \tat a.b.c.a(Unknown Source:1)\n"
    "// \tat a.b.d.b(Unknown Source:1)\n"
    "// \tat android.os.Handler.dispatchMessage(Handler.java:102)\n"
    "// \n";
// What the text above must retrace to, byte for byte: "a.b.d.b(Unknown Source:1)" becomes
// "MainActivity.onCreate(MainActivity.kt:31)" with its package, the file name coming from the
// sourceFile lines. The android.os.Handler frame has no entry in the mapping and stays as it is.
const std::string kPlain =
    "// CRASH: com.example.app (pid 4242)\n"
    "// Short Msg: com.example.app.BrokenState\n"
    "// Long Msg: com.example.app.BrokenState: broken\n"
    "// com.example.app.BrokenState: broken\n"
    "// \tat com.example.app.ui.Adapter.bind(Adapter.kt:57)\n"
    "// \tat com.example.app.MainActivity.onCreate(MainActivity.kt:31)\n"
    "// \tat android.os.Handler.dispatchMessage(Handler.java:102)\n"
    "// \n";

// Percent-encodes a value for a form body or a query. Letters, digits, '-', '.' and '_' pass;
// other bytes become '%' and two hex digits, so a line feed (0x0A) turns into "%0A" and a blank
// into "%20".
std::string Encode(std::string_view s) {
  static constexpr char kHex[] = "0123456789ABCDEF";
  std::string out;
  // The unsigned type matters: std::isalnum is undefined for negative values other than EOF, and a
  // negative char would give a wrong index into kHex.
  for (const unsigned char c : s) {
    if (std::isalnum(c) != 0 || c == '-' || c == '.' || c == '_') {
      out += static_cast<char>(c);
    } else {
      out += '%';
      out += kHex[c >> 4];
      out += kHex[c & 15];
    }
  }
  return out;
}

// Builds a multipart body by hand. The boundary must match the one in Upload's content type, and
// each delimiter is that boundary after two dashes. Nothing is escaped, so names and values must
// not hold quotes or the delimiter. A null file leaves the file part out.
std::string Multipart(const std::vector<std::pair<std::string, std::string>>& fields,
                      const std::string* file) {
  std::string body;
  for (const auto& [name, value] : fields) {
    body += "--BoUnDaRy\r\nContent-Disposition: form-data; name=\"" + name + "\"\r\n\r\n" + value +
            "\r\n";
  }
  if (file != nullptr) {
    // The CRLF after the content belongs to the next delimiter, not to the file. The server must
    // therefore see exactly the bytes of *file, which the size and SHA-256 checks depend on.
    body +=
        "--BoUnDaRy\r\nContent-Disposition: form-data; name=\"file\"; filename=\"m.txt\"\r\n"
        "Content-Type: text/plain\r\n\r\n" +
        *file + "\r\n";
  }
  return body + "--BoUnDaRy--\r\n";
}

// Gives a value's text whatever its kind, so numbers are compared as strings such as "7". A
// missing key gives "<absent>", which keeps it apart from an empty string.
std::string Text(const JsonValue& obj, std::string_view key) {
  const JsonValue* v = obj.Find(key);
  return v != nullptr ? v->text : "<absent>";
}
// A missing key and a value that is no boolean both read as false. Where a key's absence itself
// matters, the tests ask Find for nullptr instead.
bool Flag(const JsonValue& obj, std::string_view key) {
  const JsonValue* v = obj.Find(key);
  return v != nullptr && v->kind == JsonValue::Kind::kBool && v->boolean;
}

class MappingApiTest : public support::ScratchDbTest {
 protected:
  void SetUp() override {
    support::ScratchDbTest::SetUp();
    // A skip or a fatal failure in the base SetUp returns from that function alone, so it has to
    // be checked here before db_ is used.
    if (IsSkipped() || HasFatalFailure()) return;
    web::SetMode(web::Mode::kRelease);
    metrics::Registry::Default().SetNamespace("monkey");
    env::InitDB(db_->dsn());
    dbsql::DSN = db_->dsn();
    // Two services on one database: uploads go to the first, reports to the second.
    for (int& port : ports_) {
      // Both engines live in this process and share its globals, the DSN among them; what differs
      // is the port. The routes are added before the engine is moved into StartServer.
      auto engine = web::Engine::New();
      engine->POST("/api/monkey/v1/mapping", api::Serve(mappings::UploadMapping), "upload",
                   web::kMayBlock);
      engine->GET("/api/monkey/v1/mappings", api::Serve(mappings::GetMappings), "list",
                  web::kMayBlock);
      engine->POST("/api/monkey/v1/task/crash",
                   api::Serve([](web::Context& c, api::Connection& db) {
                     // ReportCrash takes a third argument that Serve does not supply, so the
                     // lambda passes an empty one.
                     return crashes::ReportCrash(c, db, {});
                   }),
                   "report", web::kMayBlock);
      engine->GET("/api/monkey/v1/task/crashes", api::Serve(crashes::GetTaskCrashes), "task",
                  web::kMayBlock);
      engine->GET("/api/monkey/v1/task/crash/text", api::Serve(crashes::GetCrashText), "text",
                  web::kMayBlock);
      port = support::StartServer(std::move(engine));
    }
  }
  void TearDown() override {
    dbsql::DSN.clear();
    support::ScratchDbTest::TearDown();
  }

  // The version is a string so that a test can send an empty or a negative one.
  Envelope Upload(const std::string& version, const std::string& file) {
    support::Client client(ports_[0]);
    return support::ParseEnvelope(client.Post(
        "/api/monkey/v1/mapping",
        Multipart({{"package_name", "com.example.app"}, {"version_code", version}}, &file),
        "multipart/form-data; boundary=BoUnDaRy"));
  }
  Envelope Get(int port, const std::string& target) {
    support::Client client(port);
    return support::ParseEnvelope(client.Get(target));
  }
  // The text is encoded here, but extra is appended as it stands: it must start with '&' and be
  // encoded already, as "&version_code=7" is.
  Envelope Report(std::int64_t task, const std::string& text, const std::string& extra) {
    support::Client client(ports_[1]);
    return support::ParseEnvelope(client.Post(
        "/api/monkey/v1/task/crash",
        "task_id=" + std::to_string(task) + "&kind=crash&device=d1&text=" + Encode(text) + extra,
        "application/x-www-form-urlencoded"));
  }
  // Stores a running task for reports to refer to and returns its id, or 0 without a connection.
  // InsertTask's result tests true on an error, hence the EXPECT_FALSE.
  std::int64_t Seed() {
    auto conn = dbsql::GetConn(db_->dsn());
    EXPECT_TRUE(conn) << conn.error().Text();
    if (!conn) return 0;
    models::MonkeyTask t;
    t.PackageName = "com.example.app";
    t.Status = "RUNNING";
    EXPECT_FALSE(dbsql::InsertTask(*conn, t));
    dbsql::Close(*conn);
    return t.Id;
  }
  // Counts a table's rows. Failures get negative values, -2 for no connection and -1 for a failed
  // query, so neither can pass for an empty table.
  std::int64_t Rows(std::string_view table) {
    auto db = sql::Db::Open(db_->dsn());
    if (!db) return -2;
    auto rs = (*db)->Query("SELECT count(*) FROM `" + std::string(table) + "`");
    if (!rs) return -1;
    return std::stoll(*rs->rows[0][0]);
  }

  int ports_[2] = {0, 0};
};

TEST_F(MappingApiTest, UploadsOncePerContentRefusesBadFilesAndReplaces) {
  // Refused before anything is stored: the tables do not even exist yet.
  const std::string truncated = kMapping + "    1:1:void save(";
  // Each case has one fault: the cut file comes with a good version, the bad versions with a good
  // file. So the message shows which check refused the upload.
  struct Case {
    const char* name;
    std::string version;
    const std::string* file;
    std::string msg;
  } cases[] = {
      {"truncated", "7", &truncated,
       "file error: line 9: expected a member line \"type name -> obfuscated\""},
      {"no version", "", &kMapping, "version_code error"},
      {"negative version", "-1", &kMapping, "version_code error"},
  };
  for (const auto& c : cases) {
    const auto e = Upload(c.version, *c.file);
    EXPECT_EQ(e.code, 500) << c.name;
    EXPECT_EQ(e.msg, c.msg) << c.name;
  }
  // A failed query would give -1, so 0 means that both tables can be read and hold no rows after
  // the three refusals.
  EXPECT_EQ(Rows("monkey_mapping_chunk"), 0);
  EXPECT_EQ(Rows("monkey_mapping_file"), 0);

  const std::string sha = crypto::Hex(crypto::Sha256(kMapping));
  auto first = Upload("7", kMapping);
  ASSERT_EQ(first.code, 200) << first.raw;
  // Comparing the raw reply pins the order of the keys and the kinds of the values too, which a
  // lookup by key would not notice.
  EXPECT_EQ(first.raw, R"({"code":200,"msg":"success","data":{"package_name":"com.example.app",)"
                       R"("version_code":7,"sha256":")" +
                           sha + R"(","size":)" + std::to_string(kMapping.size()) +
                           R"(,"stored":true,"replaced":false}})");
  // The same file again, for this version or another: stored once.
  EXPECT_FALSE(Flag(Upload("7", kMapping).data, "stored"));
  // Version 8 is new but its content is known, so it shares the stored file: the counts stay at
  // one file and one chunk.
  EXPECT_FALSE(Flag(Upload("8", kMapping).data, "stored"));
  EXPECT_EQ(Rows("monkey_mapping_file"), 1);
  EXPECT_EQ(Rows("monkey_mapping_chunk"), 1);

  // One more class changes the hash, so this is new content for version 8. The reply names the
  // hash that version 8 had until now.
  const std::string other = kMapping + "com.example.app.Extra -> a.b.f:\n";
  const auto replaced = Upload("8", other);
  EXPECT_TRUE(Flag(replaced.data, "stored"));
  EXPECT_TRUE(Flag(replaced.data, "replaced"));
  EXPECT_EQ(Text(replaced.data, "previous_sha256"), sha);

  // Read through the service that took no upload, so the answer has to come from the database.
  // Version 7 still has the first file's size: replacing the mapping of version 8 left it alone.
  const auto list = Get(ports_[1], "/api/monkey/v1/mappings?package_name=com.example.app");
  ASSERT_EQ(list.data.elements.size(), 2u) << list.raw;
  EXPECT_EQ(Text(list.data.elements[0], "version_code"), "8");
  EXPECT_EQ(Text(list.data.elements[0], "sha256"), crypto::Hex(crypto::Sha256(other)));
  EXPECT_EQ(Text(list.data.elements[1], "version_code"), "7");
  EXPECT_EQ(Text(list.data.elements[1], "size"), std::to_string(kMapping.size()));
  EXPECT_EQ(Get(ports_[0], "/api/monkey/v1/mappings?package_name=none").raw,
            R"({"code":200,"msg":"success","data":[]})");
}

// A file over 1 MiB is stored in several frames and read back whole by the retrace.
TEST_F(MappingApiTest, ReportOnAnotherServiceIsRetracedKeyedByV2AndKnownByV1) {
  std::string big = kMapping;
  // The counter gives each filler class its own name, long and short. The loop ends at the first
  // size of at least three chunks.
  for (int i = 0; big.size() < 3u * mappings::kChunkBytes; ++i) {
    big += "com.example.app.gen.Filler" + std::to_string(i) + " -> z" + std::to_string(i) +
           ":\n    1:1:void run():1:1 -> a\n";
  }
  ASSERT_EQ(Upload("7", big).code, 200);
  // Rounds up: with chunks of n bytes, a file of 3n + 40 bytes gives (4n + 39) / n = 4 rows, and
  // one of exactly 3n gives 3.
  EXPECT_EQ(
      Rows("monkey_mapping_chunk"),
      static_cast<std::int64_t>((big.size() + mappings::kChunkBytes - 1) / mappings::kChunkBytes));

  // Before the mapping's build: the debug build's report, keyed by v1 as always.
  const std::int64_t old_task = Seed();
  const auto plain = Report(old_task, kPlain, "");
  ASSERT_EQ(plain.code, 200) << plain.raw;
  const std::string v1 = Text(plain.data, "signature");
  EXPECT_TRUE(v1.starts_with("v1-")) << v1;
  // The exact key list shows that a report with plain names carries neither a mark nor a mapping.
  EXPECT_EQ(plain.data.Keys(), (std::vector<std::string>{"signature", "count"}));

  // Without its version the release build's report is marked, not retraced.
  const std::int64_t task = Seed();
  // The same task later sends the same text with a version. Here the short names go into the
  // signature, so it differs from the debug build's.
  const auto marked = Report(task, kObfuscated, "");
  EXPECT_TRUE(Flag(marked.data, "obfuscated")) << marked.raw;
  EXPECT_NE(Text(marked.data, "signature"), v1);

  const auto retraced = Report(task, kObfuscated, "&version_code=7");
  ASSERT_EQ(retraced.code, 200) << retraced.raw;
  EXPECT_TRUE(Text(retraced.data, "signature").starts_with("v2-")) << retraced.raw;
  EXPECT_EQ(retraced.data.Find("obfuscated"), nullptr);
  ASSERT_NE(retraced.data.Find("mapping"), nullptr);
  EXPECT_EQ(Text(*retraced.data.Find("mapping"), "version_code"), "7");
  // The hash ties the retrace to the large file, so its chunks were put together again to read it.
  EXPECT_EQ(Text(*retraced.data.Find("mapping"), "sha256"), crypto::Hex(crypto::Sha256(big)));
  // This refused report must leave no trace: the view below expects exactly two problems for the
  // task.
  EXPECT_EQ(Report(task, "x", "&version_code=x").msg, "version_code error");

  // The view lists no texts; each problem's text route gives the retraced and the raw one.
  auto text_of = [&](std::int64_t id, const JsonValue& p) {
    return Get(ports_[0], "/api/monkey/v1/task/crash/text?task_id=" + std::to_string(id) +
                              "&signature=" + Encode(Text(p, "signature")));
  };
  const auto view = Get(ports_[0], "/api/monkey/v1/task/crashes?task_id=" + std::to_string(task));
  ASSERT_EQ(view.data.elements.size(), 2u) << view.raw;
  // The order of the two problems is not assumed; each is told apart by its signature.
  for (const auto& p : view.data.elements) {
    EXPECT_EQ(p.Find("text"), nullptr);
    EXPECT_EQ(p.Find("raw_text"), nullptr);
    const auto stored = text_of(task, p);
    ASSERT_EQ(stored.code, 200) << stored.raw;
    if (Text(p, "signature") == Text(retraced.data, "signature")) {
      EXPECT_EQ(Text(p, "exception"), "com.example.app.BrokenState");
      EXPECT_EQ(Text(p, "known"), "1") << "the v1 problem of the earlier task";
      // The two builds' reports have different signatures, v1 and v2. The link to the earlier task
      // is found through the v1 signature of the retraced text.
      EXPECT_EQ(Text(p, "known_first_task_id"), std::to_string(old_task));
      EXPECT_EQ(Text(*p.Find("mapping"), "version_code"), "7");
      EXPECT_EQ(p.Find("obfuscated"), nullptr);
      EXPECT_EQ(Text(stored.data, "text"), kPlain);
      EXPECT_EQ(Text(stored.data, "raw_text"), kObfuscated);
      ASSERT_NE(stored.data.Find("mapping"), nullptr) << stored.raw;
      EXPECT_EQ(Text(*stored.data.Find("mapping"), "version_code"), "7");
      EXPECT_EQ(stored.data.Find("obfuscated"), nullptr);
    } else {
      EXPECT_TRUE(Flag(p, "obfuscated")) << view.raw;
      EXPECT_EQ(p.Find("mapping"), nullptr);
      // Without a retrace there is one text, the one sent, so raw_text is absent rather than a
      // copy.
      EXPECT_EQ(Text(stored.data, "text"), kObfuscated);
      EXPECT_EQ(stored.data.Find("raw_text"), nullptr);
      EXPECT_EQ(stored.data.Find("mapping"), nullptr);
      EXPECT_TRUE(Flag(stored.data, "obfuscated")) << stored.raw;
    }
  }

  // A stack longer than the view's head of a text: its mapping and v1 signature, stored after
  // the retraced block, still reach the view.
  std::string deep = kObfuscated.substr(0, kObfuscated.size() - 4);
  while (deep.size() < 12 * 1024) deep += "// \tat android.os.Looper.loop(Looper.java:223)\n";
  deep += "// \n";
  const std::int64_t later = Seed();
  const auto long_report = Report(later, deep, "&version_code=7");
  ASSERT_EQ(long_report.code, 200) << long_report.raw;
  const auto long_view =
      Get(ports_[0], "/api/monkey/v1/task/crashes?task_id=" + std::to_string(later));
  ASSERT_EQ(long_view.data.elements.size(), 1u) << long_view.raw;
  const auto& p = long_view.data.elements[0];
  ASSERT_NE(p.Find("mapping"), nullptr) << long_view.raw;
  EXPECT_EQ(Text(*p.Find("mapping"), "version_code"), "7");
  EXPECT_EQ(p.Find("obfuscated"), nullptr);
  // Holds because the added Looper frames at the end of the stack do not change the v1 signature.
  EXPECT_EQ(Text(p, "known_first_task_id"), std::to_string(old_task));
  const auto long_text = text_of(later, p);
  // The text route must give back the whole report, not the shortened head that the view works
  // from.
  EXPECT_EQ(Text(long_text.data, "raw_text"), deep);
  EXPECT_TRUE(Text(long_text.data, "text").starts_with(kPlain.substr(0, kPlain.size() - 4)));
}

}  // namespace
