/*
 * Checks the comparison rules of NeedsRewrite without a database. Each case takes a declared
 * column, lets Matching build the server's report of an identical column, applies its change to
 * that report and compares the verdict with the expected one. The unchanged cases show that the
 * starting point itself causes no rewrite, so a verdict of true comes from the change or from the
 * server kind.
 */
#include "platform/sql/migrator.hpp"

#include <gtest/gtest.h>

namespace sql {
namespace {

const ColumnAttrs kId{"id", "int(11)", kPrimaryKey | kAutoIncrement | kNotNull, "主键",
                      FieldKind::kInt};
const ColumnAttrs kStatus{"status", "varchar(255)", kNotNull, "运行状态", FieldKind::kText};
const ColumnAttrs kCreator{"creator", "varchar(255)", 0, "创建人", FieldKind::kText};
const ColumnAttrs kText{"med_text", "mediumtext", 0, "mediumtext类型文本", FieldKind::kText};
const ColumnAttrs kCount{"crash_count", "int(11)", kNotNull, "崩溃次数", FieldKind::kInt};
// The 2 in the comment puts a second number into the column definition, so the length can no
// longer be read from it.
const ColumnAttrs kDigits{"v", "varchar(255)", 0, "v2", FieldKind::kText};

// What a MariaDB server reports for a column that matches its declaration.
ExistingColumn Matching(const ColumnAttrs& c) {
  ExistingColumn e;
  e.name = std::string(c.name);
  e.nullable = !c.NotNull();
  if (c.kind == FieldKind::kInt) {
    e.data_type = "int";
    // No length is set for an integer, so the 11 in int(11) is not compared with anything. The
    // nonzero precision makes the search for a lone zero run.
    e.precision = 10;
  } else if (c.type == "mediumtext") {
    e.data_type = "mediumtext";
    e.length = 16777215;
  } else {
    e.data_type = "varchar";
    e.length = 255;
  }
  // MariaDB reports the text NULL for a nullable column without a default. The same report counts
  // as a real default when the case sets mariadb to false.
  if (!c.NotNull()) e.default_value = "NULL";
  e.key = c.PrimaryKey() ? "PRI" : "";
  e.comment = std::string(c.comment);
  return e;
}

struct Case {
  const char* what;
  const ColumnAttrs* column;
  // A plain function pointer, so the lambdas in the cases cannot capture anything.
  void (*change)(ExistingColumn&);
  bool rewrite;
  bool mariadb = true;
  friend void PrintTo(const Case& c, std::ostream* os) { *os << c.what; }
};

class Compare : public ::testing::TestWithParam<Case> {};

TEST_P(Compare, Rules) {
  ExistingColumn e = Matching(*GetParam().column);
  GetParam().change(e);
  EXPECT_EQ(NeedsRewrite(*GetParam().column, e, GetParam().mariadb), GetParam().rewrite)
      << GetParam().what;
}

INSTANTIATE_TEST_SUITE_P(
    Columns, Compare,
    ::testing::Values(
        Case{"matching varchar", &kStatus, [](ExistingColumn&) {}, false},
        Case{"matching int", &kCount, [](ExistingColumn&) {}, false},
        Case{"matching mediumtext", &kText, [](ExistingColumn&) {}, false},
        Case{"matching key", &kId, [](ExistingColumn&) {}, false},
        Case{"other type", &kCount, [](ExistingColumn& e) { e.data_type = "bigint"; }, true},
        Case{"varchar(64)", &kStatus, [](ExistingColumn& e) { e.length = 64; }, true},
        Case{"text for varchar", &kStatus,
             [](ExistingColumn& e) {
               // The type test already decides here, since the definition does not start with
               // "text"; the length is never reached.
               e.data_type = "text";
               e.length = 65535;
             },
             true},
        Case{"digits in the comment hide the length", &kDigits,
             [](ExistingColumn& e) { e.length = 64; }, false},
        Case{"nullable for NOT NULL", &kStatus, [](ExistingColumn& e) { e.nullable = true; }, true},
        Case{"NOT NULL for nullable", &kCreator,
             [](ExistingColumn& e) {
               // Only a change towards NOT NULL forces a rewrite, so the stricter existing column
               // stays. The default goes too, as a NOT NULL column without one reports none.
               e.nullable = false;
               e.default_value.reset();
             },
             false},
        Case{"unique", &kStatus, [](ExistingColumn& e) { e.key = "UNI"; }, true},
        Case{"indexed", &kStatus, [](ExistingColumn& e) { e.key = "MUL"; }, false},
        Case{"default", &kStatus, [](ExistingColumn& e) { e.default_value = "x"; }, true},
        Case{"empty default", &kStatus, [](ExistingColumn& e) { e.default_value = ""; }, true},
        Case{"NULL text on MySQL is a default", &kCreator, [](ExistingColumn&) {}, true, false},
        Case{"comment", &kStatus, [](ExistingColumn& e) { e.comment = "状态"; }, true},
        Case{"key with other type", &kId, [](ExistingColumn& e) { e.data_type = "bigint"; }, false},
        Case{"key with comment and default", &kId,
             [](ExistingColumn& e) {
               // On an ordinary column each of these four changes would force a rewrite; the early
               // return for keys skips them all.
               e.comment = "";
               e.default_value = "1";
               e.nullable = true;
               e.key = "UNI";
             },
             false}));

}  // namespace
}  // namespace sql
