// Coverage of the images: the line table make images writes, read with every check, and the lcov
// tracefile of what the processors ran: instruction counts from blocks (less what a block was
// left before), branches taken and not taken, a line counted each time its code is entered.
#include "sim/cpu/code_coverage.h"

#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <nlohmann/json.hpp>
#include <string>

namespace {

using nlohmann::json;
using sim::cpu::CodeCoverage;

// A line table of one function F in a.cpp: lines 1 to 4 over offsets 0x10 to 0x21.
json Table() {
  return json::parse(R"json({"format": 1, "image": "X.efi", "image_sha256": "ab",
    "files": ["a.cpp"], "functions": [{"name": "F(int, char)", "rva": 16, "file": 0, "line": 1}],
    "ranges": [[16, 20, 0, 1, 0], [20, 25, 0, 2, 0], [25, 32, 0, 3, 0], [32, 33, 0, 4, 0]]
})json");
}

std::string Write(const json &table) {
  std::string path = ::testing::TempDir() + "/lines_" +
                     ::testing::UnitTest::GetInstance()->current_test_info()->name() + ".json";
  std::ofstream(path) << table.dump();
  return path;
}

TEST(LineTable, RefusesWhatMakeImagesDoesNotWrite) {
  struct Case {
    const char *name;
    std::function<void(json &)> spoil;
    const char *message;
  };
  const Case cases[] = {
      {"another format", [](json &t) { t["format"] = 2; }, "format 1"},
      {"another image", [](json &t) { t["image_sha256"] = "cd"; }, "another build of the image"},
      {"ranges that overlap", [](json &t) { t["ranges"][1][0] = 18; }, "not after the one before"},
      {"an empty range", [](json &t) { t["ranges"][0][1] = 16; }, "is empty"},
      {"a file that is not there", [](json &t) { t["ranges"][0][2] = 3; }, "a range's file"},
      {"a function that is not there", [](json &t) { t["ranges"][0][4] = 1; },
       "a range's function"},
      {"a range of four", [](json &t) { t["ranges"][0].erase(4); }, "5 numbers"},
      {"a name too long", [](json &t) { t["functions"][0]["name"] = std::string(5000, 'x'); },
       "at most 4096"},
      {"a line past any file", [](json &t) { t["ranges"][0][3] = 99'999'999; }, "a range's line"},
      {"no ranges", [](json &t) { t.erase("ranges"); }, "\"ranges\" is not a list"},
  };
  for (const Case &c : cases) {
    SCOPED_TRACE(c.name);
    json table = Table();
    c.spoil(table);
    try {
      sim::cpu::LineTable::FromFile(Write(table), "ab");
      ADD_FAILURE() << "read";
    } catch (const std::runtime_error &e) {
      EXPECT_NE(std::string(e.what()).find(c.message), std::string::npos) << e.what();
    }
  }
  sim::cpu::LineTable table = sim::cpu::LineTable::FromFile(Write(Table()), "ab");
  EXPECT_EQ(table.At(0x19)->line, 3u);
  EXPECT_FALSE(table.At(0x21));
  EXPECT_FALSE(table.At(0x0F));
}

// F: 0x10 (line 1), a branch at 0x12 to 0x20 (line 1), 0x14 and 0x17 (line 2), 0x19 and a jump
// at 0x1B to 0x20 (line 3), 0x20 (line 4). Two calls: one falls through the branch, and a hook
// does 0x17 and moves past it, so that the block from 0x14 is left at 0x19 and a new block runs
// from there; the other takes the branch.
TEST(CodeCoverage, CountsInstructionsBranchesAndLinesAsTheyRan) {
  sim::cpu::CoverageImage image{"X",
                                {{0x10, 2},
                                 {0x12, 2, true, true, 0x20},
                                 {0x14, 3},
                                 {0x17, 2},
                                 {0x19, 2},
                                 {0x1B, 5, false, true, 0x20},
                                 {0x20, 1}},
                                sim::cpu::LineTable::FromFile(Write(Table()), "ab")};
  // A block runs as often as it is left: the block at 0x20 goes back to the caller, elsewhere.
  const uint32_t kElsewhere = CodeCoverage::kElsewhere;
  json counts = {{"X",
                  {{"moves",
                    {{0x10, 4, 0x14, 1},
                     {0x10, 4, 0x20, 1},
                     {0x14, 12, 0x19, 1},
                     {0x19, 7, 0x20, 1},
                     {0x20, 1, kElsewhere, 2}}}}}};
  EXPECT_THROW(CodeCoverage::FromJson(counts), std::runtime_error);  // no image of that name
  CodeCoverage coverage;
  json named = {{"BoardPolicyDxe", counts["X"]}};
  coverage.Add(CodeCoverage::FromJson(named));
  EXPECT_EQ(coverage.Json(), named);
  image.name = "BoardPolicyDxe";
  EXPECT_EQ(sim::cpu::LcovTracefile(coverage, {image}, "t"),
            "TN:t\nSF:a.cpp\nFN:1,F\nFNDA:2,F\nFNF:1\nFNH:1\n"
            "BRDA:1,0,0,1\nBRDA:1,0,1,1\nBRF:2\nBRH:2\n"
            "DA:1,2\nDA:2,1\nDA:3,1\nDA:4,2\nLF:4\nLH:4\nend_of_record\n");
  // Counts add up, and so do the lines: twice the runs, twice every count.
  coverage.Add(coverage);
  std::string twice = sim::cpu::LcovTracefile(coverage, {image}, "t");
  EXPECT_NE(twice.find("DA:1,4\nDA:2,2\nDA:3,2\nDA:4,4\n"), std::string::npos) << twice;
  EXPECT_NE(twice.find("BRDA:1,0,0,2\n"), std::string::npos) << twice;
  // Nothing ran: every line 0, every branch "-".
  std::string none = sim::cpu::LcovTracefile({}, {image}, "t");
  EXPECT_NE(none.find("FNDA:0,F\n"), std::string::npos);
  EXPECT_NE(none.find("BRDA:1,0,0,-\nBRDA:1,0,1,-\n"), std::string::npos) << none;
  EXPECT_NE(none.find("LH:0\n"), std::string::npos);
}

TEST(CodeCoverage, CountsOfWorkersAreCheckedWhenRead) {
  for (const char *text :
       {R"([])", R"({"BoardDetectPei": {"moves": [[1, 2, 3]]}})",
        R"({"BoardDetectPei": {"moves": [[1, 70000, 3, 1]]}})", R"({"BoardDetectPei": {}})",
        R"({"BoardDetectPei": {"moves": [[-1, 2, 3, 4]]}})"}) {
    SCOPED_TRACE(text);
    EXPECT_THROW(CodeCoverage::FromJson(json::parse(text)), std::runtime_error);
  }
}

}  // namespace
