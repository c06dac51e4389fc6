// The board-file schema: what it documents is what the parser does, and boards/README.md is what
// it generates.
#include "sim/boardfile/board_schema.h"

#include <fmt/format.h>
#include <gtest/gtest.h>

#include <fstream>
#include <sstream>

#include "sim/boardfile/board_document.h"
#include "sim/boardfile/board_file.h"

namespace {

using sim::KeyType;
using sim::SchemaKey;
using sim::SchemaTable;

// Tables that are not elements of arrays, with their TOML headings: [pcie.host_bridge].
void FixedTables(const SchemaTable &table, std::vector<const SchemaTable *> &out) {
  // A table is added before the tables inside it. The list holds pointers into the schema, not
  // copies, so the schema must outlive it. Tables whose keys the board's author chooses, marked by
  // map_value, are passed over below the top level, as are arrays of tables.
  out.push_back(&table);
  for (const auto &key : table.keys)
    if (key.type == KeyType::kTable && !key.table->map_value) FixedTables(*key.table, out);
}

TEST(BoardSchema, EveryDocumentedDefaultIsTheDefault) {
  std::vector<const SchemaTable *> tables;
  // The walk starts at the root's keys and not at the root, which has no heading of its own to
  // write a key under.
  for (const auto &key : sim::BoardSchema().keys)
    if (key.table) FixedTables(*key.table, tables);
  const sim::BoardConfig bare = sim::ParseBoardText("# a bare board\n", "t.toml");
  unsigned checked = 0;
  for (const SchemaTable *table : tables)
    for (const auto &key : table->keys) {
      // Tables have no single default, an empty one means none is documented, and one starting
      // with a parenthesis is a remark and not a TOML value.
      if (key.type == KeyType::kTable || key.type == KeyType::kTables || key.fallback.empty() ||
          key.fallback.front() == '(')
        continue;
      // One key is written at its documented default on an otherwise bare board, for example
      // max_boots = 8 under [board]. If the parser's own default were different, the two
      // configurations would not be equal.
      std::string text = fmt::format("[{}]\n{} = {}\n", table->path, key.name, key.fallback);
      SCOPED_TRACE(text);
      EXPECT_TRUE(sim::ParseBoardText(text, "t.toml") == bare);
      ++checked;
    }
  // Guards against the conditions above skipping nearly everything and the test passing on an
  // empty loop.
  EXPECT_GT(checked, 50u);
}

TEST(BoardSchema, EveryTableHasItsKeysDescribed) {
  std::vector<const SchemaTable *> tables;
  for (const auto &key : sim::BoardSchema().keys)
    if (key.table) FixedTables(*key.table, tables);
  for (const SchemaTable *table : tables) {
    SCOPED_TRACE(table->path);
    EXPECT_FALSE(table->title.empty());
    // A table may list no keys only if its keys are free, as map_value says.
    EXPECT_TRUE(!table->keys.empty() || table->map_value);
    for (const auto &key : table->keys) EXPECT_FALSE(key.meaning.empty()) << key.name;
  }
}

TEST(BoardSchema, ReadmeIsGeneratedFromTheSchema) {
  // If the file cannot be opened the text stays empty and the comparison fails, so no separate
  // check is needed.
  std::ifstream in(std::string(BOARD_SOURCE_DIR) + "/boards/README.md");
  std::stringstream readme;
  readme << in.rdbuf();
  // On a difference: boardsim --describe --markdown > boards/README.md
  EXPECT_EQ(readme.str(), sim::BoardSchemaMarkdown());
}

TEST(BoardSchema, DescribeNamesEveryTableAndKey) {
  std::string text = sim::DescribeBoardSchema();
  for (const char *needle :
       {"[board]", "max_boots = integer 1..64; default 8", "[[pcie.functions]]",
        "[pcie.host_bridge]", "[mac_lists]", "[faults.services]", "base ="})
    EXPECT_NE(text.find(needle), std::string::npos) << needle;
  // With a name the description is limited to that part, so another table's heading must be
  // absent.
  std::string pcie = sim::DescribeBoardSchema("pcie");
  EXPECT_NE(pcie.find("[[pcie.functions]]"), std::string::npos);
  EXPECT_EQ(pcie.find("[board]"), std::string::npos);
}

// CreateEvnt is one letter short of CreateEvent but three short of CreateEventEx, so the nearer
// name wins. In the last case, pcei becomes pei by dropping a letter and pcie by a swap, one slip
// each.
TEST(BoardSchema, NearestNameIsOnlyGivenForLikelySlips) {
  EXPECT_EQ(sim::NearestName("CreateEvnt", {"CreateEvent", "CreateEventEx", "LocateProtocol"}),
            "CreateEvent");
  EXPECT_EQ(sim::NearestName("max_boot", {"name", "max_boots"}), "max_boots");
  EXPECT_EQ(sim::NearestName("colour", {"name", "max_boots"}), std::nullopt);
  // Two letters exchanged is one slip, and the name of the same length wins a tie.
  EXPECT_EQ(sim::NearestName("pcei", {"pei", "pcie"}), "pcie");
}

}  // namespace
