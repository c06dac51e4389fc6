// Boards that start from other boards, values set at dotted keys, and board files refused before
// they are parsed.
#include "sim/boardfile/board_document.h"

#include <fmt/format.h>
#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>

#include "sim/boardfile/board_file.h"
#include "tools/built_in_board/built_in_board.h"

namespace {

using sim::BoardDocument;
using sim::BoardFileError;

// A directory of board files for one test, removed afterwards.
class BoardFiles : public ::testing::Test {
 protected:
  // The process id and the test's name go into the path, so tests running at the same time in
  // separate processes do not write into or delete each other's files.
  void SetUp() override {
    dir_ = std::filesystem::temp_directory_path() /
           ("board_document_test_" + std::to_string(::getpid()) + "_" +
            ::testing::UnitTest::GetInstance()->current_test_info()->name());
    std::filesystem::create_directories(dir_);
  }
  void TearDown() override { std::filesystem::remove_all(dir_); }
  std::string Write(const std::string &name, const std::string &text) {
    std::filesystem::path path = dir_ / name;
    std::filesystem::create_directories(path.parent_path());
    std::ofstream(path, std::ios::binary) << text;
    return path.string();
  }
  std::filesystem::path dir_;
};

// The error a call throws, or a failure when it throws none.
template <typename F>
BoardFileError ErrorOf(F &&f) {
  // Only a BoardFileError is caught; another exception passes through and fails the test in
  // GoogleTest itself.
  try {
    f();
  } catch (const BoardFileError &e) {
    return e;
  }
  // FAIL() would return without a value and cannot be used here, so the failure is recorded and an
  // empty error handed back. The caller's comparisons still run against it.
  ADD_FAILURE() << "no error";
  return BoardFileError("", 0, "", "");
}

// The built-in board the build wrote out as C++ is the one the reader builds from its text: a
// member the writer leaves out, or writes wrongly, makes them differ.
TEST(BoardDocument, TheCompiledBuiltInBoardIsTheOneTheReaderBuilds) {
  sim::BoardConfig read = BoardDocument::Default().Build();
  const sim::BoardConfig &compiled = boardsim::BuiltInBoard();
  EXPECT_TRUE(compiled == read);
  // The parts that tell most when they differ.
  EXPECT_EQ(compiled.name, read.name);
  EXPECT_EQ(compiled.tokens, read.tokens);
  EXPECT_TRUE(compiled.pcie == read.pcie);
  EXPECT_TRUE(compiled.faults == read.faults);
  // A run of the compiled board has no notes of the file to print.
  EXPECT_TRUE(BoardDocument::Default().Notes().empty());
}

TEST(BoardDocument, DefaultBaseWithOneChangedKey) {
  sim::BoardConfig plain = BoardDocument::Default().Build();
  // The text sets one key over the built-in board. Everything compared with plain below must
  // therefore come through from the base, while source names the text that was parsed and not the
  // base.
  sim::BoardConfig changed =
      BoardDocument::Parse("base = \"default\"\n[i2c]\ninput_b = [0x00]\n", "o.toml").Build();
  EXPECT_EQ(changed.i2c.input_b, std::vector<uint8_t>{0x00});
  EXPECT_EQ(changed.i2c.input_a, plain.i2c.input_a);
  EXPECT_EQ(changed.tokens, plain.tokens);
  EXPECT_EQ(changed.pcie.functions.size(), plain.pcie.functions.size());
  EXPECT_EQ(changed.name, plain.name);
  EXPECT_EQ(changed.source, "o.toml");
  EXPECT_EQ(changed.bases, std::vector<std::string>{"default"});
}

TEST_F(BoardFiles, BasePathsAreRelativeToTheFileThatNamesThem) {
  // Three layers, lowest first. The middle file says just "bare.toml", which exists in lib/ and
  // not beside top.toml, so loading works only if each base is looked up from the directory of the
  // file naming it.
  Write("lib/bare.toml", "[board]\nname = \"bare\"\nmax_boots = 3\n[tokens]\n445 = 1\n3 = 4\n");
  Write("lib/mid.toml", "base = \"bare.toml\"\n[tokens]\n\"0x1BD\" = 2\n");
  std::string top = Write("top.toml", "base = \"lib/mid.toml\"\n[board]\nmax_boots = 5\n");
  sim::BoardConfig c = BoardDocument::Load(top).Build();
  // The name is set in the lowest layer alone and comes through two others; max_boots is 3 there
  // and 5 in the top file, and the top file wins.
  EXPECT_EQ(c.name, "bare");
  EXPECT_EQ(c.max_boots, 5u);
  // 0x1BD and 445 are one token: the later layer replaces it.
  EXPECT_EQ(c.tokens, (std::map<uint32_t, uint64_t>{{3, 4}, {445, 2}}));
  // Bases are listed nearest first and spelled as the files spell them, not as resolved paths.
  EXPECT_EQ(c.bases, (std::vector<std::string>{"lib/mid.toml", "bare.toml"}));
}

TEST_F(BoardFiles, ArraysAreReplacedAndIndexedTablesPatchTheirElements) {
  std::string base = Write("base.toml",
                           "[i2c]\ninput_a = [1, 2, 3]\n"
                           "[[pcie.functions]]\nbus = 1\ndevice = 0\nfunction = 0\nkind = "
                           "\"bridge\"\nid = 1\nsecondary = 2\nsubordinate = 2\n"
                           "[[pcie.functions]]\nbus = 2\ndevice = 0\nfunction = 0\nkind = "
                           "\"endpoint\"\nid = 2\nclass_code = 0x020000\n");
  // Two ways of overriding: the array [1, 2, 3] gives way as a whole to [9], while the table
  // headed with index 1 is merged into the second function and leaves the list at two entries.
  std::string over = Write("over.toml",
                           "base = \"base.toml\"\n[i2c]\ninput_a = [9]\n"
                           "[pcie.functions.1]\nbar0 = 0xF0000000\n");
  sim::BoardConfig c = BoardDocument::Load(over).Build();
  EXPECT_EQ(c.i2c.input_a, std::vector<uint8_t>{9});
  ASSERT_EQ(c.pcie.functions.size(), 2u);
  EXPECT_EQ(c.pcie.functions[1].bar0, 0xF0000000u);
  // The patch sets bar0 only, so class_code still holds the base's value, and function 0 has no
  // BAR at all.
  EXPECT_EQ(c.pcie.functions[1].class_code, 0x020000u);
  EXPECT_EQ(c.pcie.functions[0].bar0, 0u);

  std::string past = Write("past.toml", "base = \"base.toml\"\n\n[pcie.functions.2]\nbar0 = 0\n");
  BoardFileError e = ErrorOf([&] { BoardDocument::Load(past); });
  EXPECT_EQ(e.file, past);
  EXPECT_EQ(e.line, 3u);
  EXPECT_EQ(e.key, "pcie.functions.2");
}

TEST_F(BoardFiles, BrokenBasesAreErrorsOfTheFileThatNamesThem) {
  Write("a.toml", "base = \"b.toml\"\n");
  Write("b.toml", "base = \"a.toml\"\n");
  // This file is outside the circle and only leads into it, so the search must notice a repeat of
  // any board on the way, not just a return to the first one.
  std::string loop = Write("loop.toml", "base = \"a.toml\"\n");
  // The circle, file by file.
  std::string circle = ErrorOf([&] { BoardDocument::Load(loop); }).what();
  EXPECT_NE(circle.find("the boards start from each other in a circle: "), std::string::npos)
      << circle;
  EXPECT_NE(circle.find("a.toml -> "), std::string::npos) << circle;
  EXPECT_NE(circle.find("b.toml -> "), std::string::npos) << circle;

  std::string missing = Write("missing.toml", "# comment\nbase = \"nowhere.toml\"\n");
  BoardFileError e = ErrorOf([&] { BoardDocument::Load(missing); });
  EXPECT_EQ(e.file, missing);
  EXPECT_EQ(e.line, 2u);
  EXPECT_EQ(e.key, "base");

  std::string number = Write("number.toml", "base = 3\n");
  EXPECT_EQ(ErrorOf([&] { BoardDocument::Load(number); }).key, "base");

  // An error inside the base names the base's own file and line.
  Write("bad_base.toml", "[board]\n\nmax_boots = 0\n");
  std::string uses = Write("uses.toml", "base = \"bad_base.toml\"\n");
  BoardFileError inside = ErrorOf([&] { BoardDocument::Load(uses).Build(); });
  EXPECT_EQ(inside.file, (dir_ / "bad_base.toml").string());
  EXPECT_EQ(inside.line, 3u);
  EXPECT_EQ(inside.key, "board.max_boots");
}

TEST(BoardDocument, SetReachesKeysOfEveryShape) {
  BoardDocument board = BoardDocument::Default();
  board.Assign("tokens.1=0");
  board.Assign("i2c.input_a=[0x0A, 0x0B]");
  // 0x1BD is 445, the number the token is looked up under below: a key's spelling does not matter
  // once it is read.
  board.Assign("tokens.0x1BD = 7");
  // An element is reached by a bracketed index here and by a dotted one in the next line; both
  // count from 0.
  board.Assign("pcie.functions[1].bar0=0xF4000000");
  board.Assign("pcie.functions.2.id=0x14831022");
  board.Assign("halt.probe=halt");  // a bare word is a string
  board.Assign("cmos.bytes.0x58=2");
  sim::BoardConfig c = board.Build();
  EXPECT_EQ(c.tokens.at(1), 0u);
  EXPECT_EQ(c.tokens.at(445), 7u);
  EXPECT_EQ(c.i2c.input_a, (std::vector<uint8_t>{0x0A, 0x0B}));
  EXPECT_EQ(c.pcie.functions[1].bar0, 0xF4000000u);
  EXPECT_EQ(c.pcie.functions[2].id, 0x14831022u);
  EXPECT_EQ(c.halt_probe, sim::HaltProbeAnswer::kHalt);
  EXPECT_EQ(c.cmos.bytes.at(0x58), 2);
  // One setting is kept for each of the seven Assign calls above, so adding a call to this test
  // changes the count.
  EXPECT_EQ(c.settings.size(), 7u);
}

// A PCIe function by its address, bus:device.function as lspci writes it: in --set and in a
// board file's table over the base's functions; an address no function has is refused.
TEST(BoardDocument, FunctionsAreReachedByTheirAddress) {
  BoardDocument board = BoardDocument::Default();
  // The quotes keep the address together as one part of the key; without them its dot would split
  // it in two.
  board.Assign("pcie.functions.\"43:00.1\".id=0x15728086");
  // The expected index is the function's place in the default board's list, so reordering that
  // list breaks this line although addressing by bus and device still works.
  EXPECT_EQ(board.Build().pcie.functions[4].id, 0x15728086u);

  sim::BoardConfig patched =
      BoardDocument::Parse("base = \"default\"\n[pcie.functions.\"c5:00.3\"]\nbar0 = 0xF5000000\n",
                           "over.toml")
          .Build();
  EXPECT_EQ(patched.pcie.functions.size(), 14u);  // the others stay as the base has them
  EXPECT_EQ(patched.pcie.functions[13].bar0, 0xF5000000u);

  // The first address is well formed but belongs to no function, the second is not hexadecimal.
  // Either way the error's file is the whole option as typed, since there is no board file to
  // point to.
  for (const char *wrong : {"pcie.functions.\"43:00.7\".id=1", "pcie.functions.\"zz:00.0\".id=1"}) {
    SCOPED_TRACE(wrong);
    BoardDocument other = BoardDocument::Default();
    BoardFileError e = ErrorOf([&] {
      other.Assign(wrong);
      other.Build();
    });
    EXPECT_EQ(e.file, std::string("--set ") + wrong);
  }
  BoardDocument missing = BoardDocument::Default();
  // Only Assign is called here, so an unknown address is already refused when the option is taken,
  // before a build.
  EXPECT_NE(std::string(ErrorOf([&] { missing.Assign("pcie.functions.\"43:00.7\".id=1"); }).what())
                .find("pcie.functions has no function at 43:00.7"),
            std::string::npos);
}

// remove = true takes a function out, from an overlay or a --set; the function is gone for every
// later patch; a remove that is not a boolean is refused.
TEST(BoardDocument, AFunctionIsRemovedByItsAddress) {
  auto addresses = [](const sim::BoardConfig &c) {
    std::vector<uint16_t> out;
    for (const auto &f : c.pcie.functions) out.push_back(f.Address());
    return out;
  };
  std::vector<uint16_t> all = addresses(BoardDocument::Default().Build());
  std::vector<uint16_t> without = all;
  without.erase(std::find(without.begin(), without.end(), 0x4300));

  sim::BoardConfig overlay =
      BoardDocument::Parse("base = \"default\"\n[pcie.functions.\"43:00.0\"]\nremove = true\n",
                           "over.toml")
          .Build();
  EXPECT_EQ(addresses(overlay), without);
  BoardDocument set = BoardDocument::Default();
  set.Assign("pcie.functions.\"43:00.0\".remove=true");
  EXPECT_EQ(addresses(set.Build()), without);
  set.Assign("pcie.functions.\"43:00.1\".remove=false");
  EXPECT_EQ(addresses(set.Build()), without);

  EXPECT_NE(std::string(ErrorOf([&] { set.Assign("pcie.functions.\"43:00.0\".id=1"); }).what())
                .find("pcie.functions has no function at 43:00.0"),
            std::string::npos);
  BoardDocument wrong = BoardDocument::Default();
  EXPECT_NE(std::string(ErrorOf([&] {
                          wrong.Assign("pcie.functions.\"43:00.0\".remove=1");
                          wrong.Build();
                        }).what())
                .find("remove: must be true or false"),
            std::string::npos);
}

// print-board names a function by its address, as --set does; --toml reads back to the same
// board, and printing that again gives the same text.
TEST(BoardDocument, PrintedBoardNamesFunctionsByAddressAndReadsBack) {
  BoardDocument board = BoardDocument::Default();
  board.Assign("pcie.functions.\"c5:00.1\".remove=true");
  board.Assign("tokens.445=0x2");
  std::string origins = board.ShowOrigins();
  EXPECT_NE(origins.find(" pcie.functions.\"43:00.1\".bar0 = 0xF1100000\n"), std::string::npos)
      << origins;
  EXPECT_EQ(origins.find("pcie.functions.1."), std::string::npos) << origins;
  EXPECT_EQ(origins.find("c5:00.1"), std::string::npos) << origins;

  std::string toml = board.ResolvedToml();
  BoardDocument again = BoardDocument::Parse(toml, "resolved.toml");
  sim::BoardConfig a = board.Build(), b = again.Build();
  EXPECT_EQ(b.bases, std::vector<std::string>{"empty"});
  EXPECT_EQ(b.tokens, a.tokens);
  EXPECT_EQ(b.pcie, a.pcie);
  EXPECT_EQ(b.hobs, a.hobs);
  EXPECT_EQ(b.name, a.name);
  // Every value as before (only where each came from differs).
  auto values = [](const std::string &listing) {
    std::string out;
    for (size_t at = 0; at < listing.size();) {
      size_t end = listing.find('\n', at);
      std::string line = listing.substr(at, end - at);
      out += line.substr(line.find_first_not_of(' ', line.find("  "))) + "\n";
      at = end + 1;
    }
    return out;
  };
  EXPECT_EQ(values(again.ShowOrigins()), values(origins));
  std::string printed_again = again.ResolvedToml();
  EXPECT_EQ(printed_again.substr(printed_again.find("\nbase = ")),
            toml.substr(toml.find("\nbase = ")));
}

// A fault written as an array of call tables: --set and --sweep reach each element by index.
TEST(BoardDocument, SetReachesTheElementsOfAnArrayOfCallFaults) {
  BoardDocument board = BoardDocument::Parse(
      "base = \"default\"\n[faults.services]\nCreateEvent = [\n"
      "  { call = 1, status = \"EFI_DEVICE_ERROR\" },\n"
      "  { call = 2, status = \"EFI_DEVICE_ERROR\" }]\n",
      "faults.toml");
  // Each assignment changes one field of one element: the second fault moves from call 2 to call
  // 3, and the first gets another status while its call stays 1.
  board.Assign("faults.services.CreateEvent.1.call=3");
  board.Assign("faults.services.CreateEvent.0.status=EFI_OUT_OF_RESOURCES");
  std::vector<sim::CallFault> calls = board.Build().faults.calls;
  ASSERT_EQ(calls.size(), 2u);
  EXPECT_EQ(calls[0].call, 1u);
  EXPECT_EQ(calls[0].status, EFI_OUT_OF_RESOURCES);
  EXPECT_EQ(calls[1].call, 3u);

  // Valid indexes are 0 and 1. Index 2 is an error and does not grow the array, also on a board
  // that has been built before.
  BoardFileError e = ErrorOf([&] { board.Assign("faults.services.CreateEvent.2.call=1"); });
  EXPECT_NE(std::string(e.what()).find("has 2 entries"), std::string::npos) << e.what();
}

// A board built again and again with keys changed, as a sweep builds it, reads each time what a
// fresh build of the same settings reads: a build takes over the tables that did not change from
// the one before, so every table changes once here, and is then taken over by the later builds.
TEST(BoardDocument, BuildsAfterChangesReadWhatAFreshBuildReads) {
  const char *steps[] = {
      "i2c.input_a=7",
      "pcie.functions.1.bar0=0xF4000000",
      "i2c.input_a=8",
      "pcie.functions.1.bar0=0xE0000000",
      "pcie.host_bridge.id=0x14501022",
      "board.max_boots=3",
      "tokens.4=9",
      "setup.size=4096",
      "cpu.msrs.0xC0011000=5",
      ("pei.ppi_order=[\"stall\", \"smbus2\", \"ipmi-transport\", \"byte-access\", "
       "\"channel-settings\", \"channel-programming\"]"),
      "connect_notify.after_driver=2",
      "faults.hidden=[\"smbios-table\"]",
      "bounds.max_steps=5000000",
      "mac_lists.fill=0x11",
      "bmc.ready_after=2",
      "i2c.latency_us.0x20=5",
      "cmos.bytes.0x58=2",
      "services.smbios=false",
      "hob.end_marker=false",
      "heap_buffer_list.preinstalled=true",
      "halt.probe=\"halt\"",
      "uart.present=false",
      "redirect.present=false",
      "hdt.attached=true",
      "s3.table=false",
      "i2c.input_b=3"};
  BoardDocument again = BoardDocument::Default();
  EXPECT_TRUE(again.Build() == BoardDocument::Default().Build());
  std::vector<std::string> applied;
  for (const char *step : steps) {
    SCOPED_TRACE(step);
    again.Assign(step);
    applied.push_back(step);
    BoardDocument fresh = BoardDocument::Default();
    for (const std::string &s : applied) fresh.Assign(s);
    EXPECT_TRUE(again.Build() == fresh.Build());
  }
  // A PCIe value the board refuses is refused after a build that read a good one.
  again.Assign("pcie.functions.1.bus=256");
  EXPECT_THROW(again.Build(), sim::BoardFileError);
}

TEST(BoardDocument, SetValuesGetTheChecksOfAFileNamingTheOption) {
  struct Row {
    const char *assignment;
    const char *what;  // the start of the error
  };
  // Each expected text starts with the option as typed, then the key. The rows cover values of the
  // wrong range or type, keys that are malformed or lead nowhere, and text that is not exactly one
  // TOML value.
  const Row rows[] = {
      {"setup.byte_4062=256", "--set setup.byte_4062=256: setup.byte_4062: must be at most 0xFF"},
      {"board.max_boots=\"x\"",
       "--set board.max_boots=\"x\": board.max_boots: \"x\" is not a number"},
      {"tokens.1=0.5", "--set tokens.1=0.5: tokens.1: must be an integer"},
      {"i2c.input_a=[1.0]", "--set i2c.input_a=[1.0]: i2c.input_a: bytes must be integers"},
      {"tokens.1", "--set tokens.1: is KEY=VALUE"},
      {"tokens..1=0", "--set tokens..1=0: tokens..1: has an empty part"},
      {"i2c.input_a=[0x0A", "--set i2c.input_a=[0x0A: i2c.input_a: is not a TOML value"},
      {"tokens.1=1\nx=2", "--set tokens.1=1\nx=2: tokens.1: takes one TOML value"},
      {"tokens.1.x=0", "--set tokens.1.x=0: tokens.1.x: tokens.1 is a value, not a table"},
      {"pcie.functions.99.bar0=0",
       "--set pcie.functions.99.bar0=0: pcie.functions.99.bar0: "
       "pcie.functions has 14 entries"},
      {"base=default", "--set base=default: base: is read with the board file"},
      {"board.name=a\x01b", "--set board.name=a\x01b: board.name: is not a TOML value"},
  };
  for (const auto &row : rows) {
    SCOPED_TRACE(row.assignment);
    // Some rows fail as the option is taken and others only when the value is checked, so both
    // calls are inside the lambda.
    BoardFileError e = ErrorOf([&] {
      BoardDocument board = BoardDocument::Default();
      board.Assign(row.assignment);
      board.Build();
    });
    // Searching backwards from position 0 can match only at the start, so this tests for a prefix
    // and leaves the rest of the message free.
    EXPECT_EQ(std::string(e.what()).rfind(row.what, 0), 0u) << e.what();
    EXPECT_EQ(e.line, 0u);
  }
}

TEST_F(BoardFiles, FilesThatAreNoBoardFilesAreRefusedWithTheReason) {
  std::string empty = Write("empty.toml", "");
  std::string large = Write("large.toml", std::string(sim::kMaxBoardFileBytes + 1, '#'));
  std::string exact = Write("exact.toml", std::string(sim::kMaxBoardFileBytes, '#'));
  // Sparse: eight GiB that take no room, refused from the size alone.
  std::string huge = Write("huge.toml", "");
  std::filesystem::resize_file(huge, uint64_t{8} << 30);
  struct Row {
    std::string path;
    std::string message;
  };
  const Row rows[] = {
      {dir_.string(), "is a directory, not a board file"},
      {empty, "is empty"},
      {(dir_ / "absent.toml").string(), "cannot be read: No such file or directory"},
      {large, "is larger than 1024 KiB, the limit for a board file"},
      {huge, "is larger than 1024 KiB, the limit for a board file"},
      {"/dev/zero", "is a device, not a board file"},
  };
  for (const auto &row : rows) {
    SCOPED_TRACE(row.path);
    BoardFileError e = ErrorOf([&] { BoardDocument::Load(row.path); });
    EXPECT_EQ(e.file, row.path);
    EXPECT_EQ(e.message, row.message);
  }
  EXPECT_NO_THROW(BoardDocument::Load(exact).Build());  // a comment only: a bare board
}

TEST(BoardDocument, SyntaxErrorsGiveLineAndColumn) {
  BoardFileError e =
      ErrorOf([] { BoardDocument::Parse("[board]\nname = \"x\nmax_boots = 3\n", "s.toml"); });
  EXPECT_EQ(e.file, "s.toml");
  EXPECT_EQ(e.line, 2u);
  // The exact column is left to the TOML parser; it need only be set, and the message must then
  // show the same number.
  EXPECT_GT(e.column, 0u);
  EXPECT_EQ(std::string(e.what()).rfind(fmt::format("s.toml:2:{}: (syntax): ", e.column), 0), 0u)
      << e.what();
}

}  // namespace
