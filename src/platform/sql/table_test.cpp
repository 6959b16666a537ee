/*
 * Checks the schema text, bound statements, time filling and row reading that Table derives from
 * one column list. The tests share a four-column table that is built once and only read, while
 * each test makes its own records.
 */
#include "platform/sql/table.hpp"

#include <gtest/gtest.h>

namespace sql {
namespace {

struct Note {
  std::int64_t Key = 0;
  std::string Body;
  std::int64_t Made = 0;
  std::int64_t Touched = 0;
};

// The table is built on the first call. It keeps views of the names, types and comments, so these
// must outlive it, as string literals do.
const Table<Note>& NoteTable() {
  static const Table<Note> table{
      "note",
      {
          {"key", "int(11)", &Note::Key, kPrimaryKey | kAutoIncrement | kNotNull, "k"},
          {"body", "varchar(20)", &Note::Body, 0, "it's"},
          {"made", "int(11)", &Note::Made, kNotNull | kCreatedTime, ""},
          {"touched", "int(11)", &Note::Touched, kNotNull | kUpdatedTime, "t"},
      }};
  return table;
}

TEST(Table, DefinitionsAndCreate) {
  EXPECT_EQ(ColumnDefinition(NoteTable().Attrs()[0]),
            "int(11) AUTO_INCREMENT NOT NULL COMMENT 'k'");
  EXPECT_EQ(ColumnDefinition(NoteTable().Attrs()[1]), "varchar(20) COMMENT 'it\\'s'");
  // An empty comment leaves out the COMMENT clause altogether.
  EXPECT_EQ(ColumnDefinition(NoteTable().Attrs()[2]), "int(11) NOT NULL");
  EXPECT_EQ(CreateTableStatement("note", NoteTable().Attrs()),
            "CREATE TABLE `note` (`key` int(11) AUTO_INCREMENT NOT NULL COMMENT 'k',`body` "
            "varchar(20) COMMENT 'it\\'s',`made` int(11) NOT NULL,`touched` int(11) NOT NULL "
            "COMMENT 't',PRIMARY KEY (`key`))");
}

TEST(Table, InsertLeavesOutAZeroKeyAndAppendsASetOne) {
  Note n{0, "x", 1, 2};
  Statement s = NoteTable().Insert(n);
  EXPECT_EQ(s.text, "INSERT INTO `note` (`body`,`made`,`touched`) VALUES (?,?,?)");
  EXPECT_EQ(s.values, (std::vector<Value>{std::string("x"), std::int64_t{1}, std::int64_t{2}}));
  // The key is declared first but now comes last, because Insert adds auto-increment columns in a
  // second pass.
  n.Key = 9;
  s = NoteTable().Insert(n);
  EXPECT_EQ(s.text, "INSERT INTO `note` (`body`,`made`,`touched`,`key`) VALUES (?,?,?,?)");
  EXPECT_EQ(s.values.back(), Value(std::int64_t{9}));
}

TEST(Table, UpdateWritesEveryColumnThenTheKey) {
  // Empty and zero fields are still written. The key is bound last to match the placeholder in
  // WHERE.
  Statement s = NoteTable().Update(Note{4, "", 0, 0});
  EXPECT_EQ(s.text, "UPDATE `note` SET `body`=?,`made`=?,`touched`=? WHERE `key` = ?");
  EXPECT_EQ(s.values, (std::vector<Value>{std::string(""), std::int64_t{0}, std::int64_t{0},
                                          std::int64_t{4}}));
}

TEST(Table, Times) {
  Note fresh;
  NoteTable().FillInsertTimes(fresh, 100);
  EXPECT_EQ(fresh.Made, 100);
  EXPECT_EQ(fresh.Touched, 100);
  // Times that are already set survive FillInsertTimes; FillUpdateTimes then replaces 6 with 200
  // and leaves the creation time at 5.
  Note kept{0, "", 5, 6};
  NoteTable().FillInsertTimes(kept, 100);
  EXPECT_EQ(kept.Made, 5);
  EXPECT_EQ(kept.Touched, 6);
  NoteTable().FillUpdateTimes(kept, 200);
  EXPECT_EQ(kept.Made, 5);
  EXPECT_EQ(kept.Touched, 200);
}

TEST(Table, ScanByNameIgnoresExtraColumnsAndReadsNullAsZero) {
  ResultSet rs;
  rs.columns = {{"extra", {}}, {"touched", {}}, {"body", {}}, {"made", {}}};
  // Cells pair with result columns by position, then with fields by name: touched and body are
  // NULL here, and made is -12.
  rs.rows = {{std::string("ignored"), std::nullopt, std::nullopt, std::string("-12")}};
  Note n{7, "old", 1, 1};
  NoteTable().Scan(rs, 0, n);
  EXPECT_EQ(n.Key, 7);  // not in the result: kept
  EXPECT_EQ(n.Body, "");
  EXPECT_EQ(n.Made, -12);
  EXPECT_EQ(n.Touched, 0);
}

}  // namespace
}  // namespace sql
