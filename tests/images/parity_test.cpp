// Parity: a board gives the same JSON report from the real images (BoardDetectPei.efi and
// BoardPolicyDxe.efi of this build, on the emulated processors) as from the host build, apart
// from the top-level "firmware" that says which ran. Every board of boards/, a few thousand
// boards generated from a fixed seed, and every board of boards/ with each call it makes of a
// service failed alone; the first difference shows as a JSON path with both values.
// And the check is worth something: an image with one instruction changed, or one entry that
// breaks the calling convention, does not pass.
#include <fmt/format.h>
#include <gtest/gtest.h>

#include <algorithm>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <optional>
#include <set>
#include <string>
#include <vector>

#include "images/generated_boards.h"
#include "sim/boardfile/board_file.h"
#include "sim/boot/boot.h"
#include "sim/cpu/image_runner.h"
#include "sim/machine/faults.h"
#include "sim/report/report_diff.h"
#include "sim/report/report_text.h"

namespace {

namespace fs = std::filesystem;

constexpr uint32_t kSeed = 20261213;
constexpr unsigned kGeneratedBoards = 3000;
constexpr unsigned kGeneratedShards = 4;

// Fields that can only show where code or its globals were loaded are left out of the
// comparison (JSON pointers; "*" stands for one key or index). None so far: every address a
// report shows is one of firmware memory's pools.
const std::vector<std::string> kLoadAddressFields = {};

bool LoadAddressField(const std::string &path) {
  for (const std::string &pattern : kLoadAddressFields) {
    size_t p = 0, q = 0;
    while (p < path.size() && q < pattern.size()) {
      if (pattern[q] == '*') {
        while (p < path.size() && path[p] != '/') ++p;
        ++q;
      } else if (path[p++] != pattern[q++]) {
        break;
      }
    }
    if (p == path.size() && q == pattern.size()) return true;
  }
  return false;
}

const sim::cpu::FirmwareImages &Images() {
  static const sim::cpu::FirmwareImages images(BOARD_IMAGES_DIR);
  return images;
}

// The first difference of the images' report from the host build's, as a JSON pointer with both
// values ("expected" the host build's), or nullopt. What ran (/firmware) is not compared.
std::optional<std::string> ParityDifference(const sim::BoardConfig &config,
                                            const sim::ImageRunnerFactory &images) {
  // No trace: the reports are what is compared.
  nlohmann::json host = sim::RunBoard(config, {.trace = false}).report;
  nlohmann::json image = sim::RunBoard(config, {.trace = false, .images = images}).report;
  EXPECT_EQ(host["firmware"], "host");
  EXPECT_EQ(image["firmware"], "images");
  // Equal reports (the usual case) are told apart at once; only a difference is looked for.
  image["firmware"] = host["firmware"];
  if (host == image) return std::nullopt;
  image["firmware"] = "images";
  for (const auto &difference : sim::CompareReports(host, image))
    if (!LoadAddressField(difference.path)) return sim::DifferenceText(difference);
  return std::nullopt;
}

// The board files of boards/, in name order.
std::vector<fs::path> TreeBoards() {
  std::vector<fs::path> boards;
  for (const auto &entry : fs::directory_iterator(fs::path(BOARD_SOURCE_DIR) / "boards"))
    if (entry.path().extension() == ".toml") boards.push_back(entry.path());
  std::sort(boards.begin(), boards.end());
  return boards;
}

sim::BoardConfig DefaultBoard() {
  return sim::LoadBoardFile((fs::path(BOARD_SOURCE_DIR) / "boards" / "default.toml").string());
}

// Every board of the tree, as boardsim runs the images (busy waits worked out at once, new
// processors for each board) and with every instruction of the images run, the waits' own loops
// included, on processors kept from board to board.
TEST(ImageParity, EveryBoardOfTheTree) {
  std::vector<fs::path> boards = TreeBoards();
  ASSERT_GE(boards.size(), 6u);
  sim::ImageRunnerFactory every_instruction =
      Images().Factory({.whole_waits = false, .gdb = nullptr});
  for (const auto &board : boards)
    for (bool whole_waits : {true, false}) {
      SCOPED_TRACE(board.string() + (whole_waits ? "" : ", every instruction"));
      auto difference = ParityDifference(sim::LoadBoardFile(board.string()),
                                         whole_waits ? Images().Factory() : every_instruction);
      EXPECT_FALSE(difference) << *difference;
    }
}

// Shards of the generated boards, so that ctest can spread them over the cores.
class GeneratedBoards : public testing::TestWithParam<unsigned> {};

TEST_P(GeneratedBoards, GiveTheSameReport) {
  sim::ImageRunnerFactory images = Images().Factory();  // processors kept from board to board
  for (unsigned number = GetParam(); number < kGeneratedBoards; number += kGeneratedShards) {
    std::string text = images_test::GeneratedBoard(kSeed, number);
    auto difference = ParityDifference(sim::ParseBoardText(text, "generated"), images);
    ASSERT_FALSE(difference) << "board " << number << " of seed " << kSeed << ": " << *difference
                             << "\n"
                             << text;
  }
}

INSTANTIATE_TEST_SUITE_P(ImageParity, GeneratedBoards, testing::Range(0u, kGeneratedShards));

// Every call of a service, PPI or protocol entry that the boot of each board of the tree makes,
// failed alone with each status its callers tell apart (and a locate that succeeds without an
// interface): the images count the calls as the host build does, so a fault at one call strikes
// the same call, and the failure takes the same path. Split in two, like the generated boards.
class ChosenCallFaults : public testing::TestWithParam<unsigned> {};

std::vector<sim::CallFault> ChosenFaults(const sim::RunResult &host) {
  std::vector<sim::CallFault> faults;
  std::set<std::pair<std::string, unsigned>> planned;
  for (const auto &boot : host.fault_calls)
    for (const auto &call : boot) {
      const sim::FaultPoint *point = sim::FindFaultPoint(call.service);
      if (!point || !planned.insert({call.service, call.call}).second) continue;
      for (EFI_STATUS status : point->sweep)
        faults.push_back({call.service, call.call, false, status, false});
      if (point->locate) faults.push_back({call.service, call.call, false, EFI_SUCCESS, true});
    }
  return faults;
}

TEST_P(ChosenCallFaults, GiveTheSameReport) {
  sim::ImageRunnerFactory images = Images().Factory();
  size_t ran = 0;
  for (const fs::path &path : TreeBoards()) {
    const sim::BoardConfig board = sim::LoadBoardFile(path.string());
    sim::RunResult host = sim::RunBoard(board, {.trace = false});
    ASSERT_EQ(host.fault_calls,
              sim::RunBoard(board, {.trace = false, .images = images}).fault_calls)
        << path.filename() << ": the images make other calls of the fault points than the host "
        << "build";
    std::vector<sim::CallFault> faults = ChosenFaults(host);
    for (size_t i = GetParam(); i < faults.size(); i += 2, ++ran) {
      const sim::CallFault &fault = faults[i];
      std::string what =
          fmt::format("{}: {} call {} -> {}", path.filename().string(), fault.service, fault.call,
                      fault.null_interface ? "no interface" : sim::StatusText(fault.status));
      sim::BoardConfig config = board;
      config.faults.calls.push_back(fault);
      auto difference = ParityDifference(config, images);
      ASSERT_FALSE(difference) << what << ": " << *difference;
    }
  }
  EXPECT_GE(ran, 500u);
}

INSTANTIATE_TEST_SUITE_P(ImageParity, ChosenCallFaults, testing::Range(0u, 2u));

// A copy of the images' folder with one function of one image patched: `from` is looked up in
// the function's bytes (it must be there exactly once) and replaced by `to`.
class PatchedImages {
 public:
  PatchedImages(const std::string &image, const std::string &function,
                const std::vector<uint8_t> &from, const std::vector<uint8_t> &to) {
    folder_ = fs::path(testing::TempDir()) / ("patched_" + function);
    fs::create_directories(folder_);
    for (const char *name : {"BoardDetectPei", "BoardPolicyDxe"})
      for (const char *extension : {".efi", ".map"})
        fs::copy_file(fs::path(BOARD_IMAGES_DIR) / (std::string(name) + extension),
                      folder_ / (std::string(name) + extension),
                      fs::copy_options::overwrite_existing);
    const sim::cpu::ImageFile &file = image == "BoardDetectPei" ? Images().Pei() : Images().Dxe();
    const sim::cpu::MapPiece *piece = file.map.Function(function);
    if (!piece) throw std::runtime_error("no function " + function + " in " + image);
    const sim::cpu::PeSection *text = file.pe.SectionAt(piece->rva);
    fs::path path = folder_ / (image + ".efi");
    std::ifstream in(path, std::ios::binary);
    std::vector<uint8_t> bytes((std::istreambuf_iterator<char>(in)),
                               std::istreambuf_iterator<char>());
    size_t start = text->raw_offset + (piece->rva - text->rva);
    auto begin = bytes.begin() + start, end = begin + piece->size;
    auto at = std::search(begin, end, from.begin(), from.end());
    if (at == end || std::search(at + 1, end, from.begin(), from.end()) != end)
      throw std::runtime_error("the bytes to patch are not in " + function + " exactly once");
    std::copy(to.begin(), to.end(), at);
    std::ofstream(path, std::ios::binary)
        .write(reinterpret_cast<const char *>(bytes.data()), bytes.size());
  }
  sim::ImageRunnerFactory Factory() const {
    return sim::cpu::FirmwareImages(folder_.string()).Factory();
  }

 private:
  fs::path folder_;
};

// GetFixedConfig's first output byte, 0x3A, changed to 0x3B: one instruction's immediate.
TEST(ImageParity, CatchesOneChangedInstruction) {
  PatchedImages patched("BoardDetectPei", "GetFixedConfig", {0x3A}, {0x3B});
  auto difference = ParityDifference(DefaultBoard(), patched.Factory());
  ASSERT_TRUE(difference);
  EXPECT_EQ(
      *difference,
      "/boots/0/pei/board_hook_ppi/entry3/output: expected \"3A 1B 01 01\", got \"3B 1B 01 01\"");
}

// The board-hook PPI's FixedTrue as `mov bl, 1; ret`: EBX, which the IA-32 convention keeps, is
// changed, and AL is whatever it was.
TEST(ImageParity, CatchesAnEntryThatBreaksTheConvention) {
  PatchedImages patched("BoardDetectPei", "FixedTrue", {0xB0, 0x01, 0xC3}, {0xB3, 0x01, 0xC3});
  nlohmann::json report = sim::RunBoard(DefaultBoard(), {.images = patched.Factory()}).report;
  const auto &findings = report["boots"][0]["findings"];
  ASSERT_EQ(findings.size(), 1u) << report["boots"][0].dump(2);
  EXPECT_EQ(findings[0]["kind"], "calling convention");
  EXPECT_EQ(findings[0]["where"].get<std::string>().rfind("BoardDetectPei+0x", 0), 0u);
  EXPECT_NE(findings[0]["where"].get<std::string>().find("(FixedTrue+0x0)"), std::string::npos);
  EXPECT_NE(findings[0]["detail"].get<std::string>().find("EBX changed"), std::string::npos);
  EXPECT_EQ(findings[0]["phase"], "pei: board-hook PPI consumer");
  EXPECT_TRUE(ParityDifference(DefaultBoard(), patched.Factory()));
}

// The DXE board-hook protocol's FixedZero as `push rax; jmp` back to the push: the stack runs
// into the unmapped page below it, and the boot ends there.
TEST(ImageFindings, StackOverflowEndsTheBoot) {
  PatchedImages patched("BoardPolicyDxe", "FixedZero", {0x31, 0xC0, 0xC3}, {0x50, 0xEB, 0xFD});
  nlohmann::json boot =
      sim::RunBoard(DefaultBoard(), {.images = patched.Factory()}).report["boots"][0];
  EXPECT_EQ(boot["end"]["kind"], "fault");
  ASSERT_EQ(boot["findings"].size(), 1u) << boot["findings"].dump(2);
  EXPECT_EQ(boot["findings"][0]["kind"], "stack overflow");
  EXPECT_NE(boot["findings"][0]["where"].get<std::string>().find("(FixedZero+0x0)"),
            std::string::npos);
  EXPECT_EQ(boot["findings"][0]["phase"], "dxe: board-hook protocol consumers");
}

// The PEI board-hook PPI's FixedFalse starting with RDPMC: an instruction the board does not
// model stops the boot where it stands, with its address and bytes.
TEST(ImageFindings, UnmodelledInstructionEndsTheBoot) {
  PatchedImages patched("BoardDetectPei", "FixedFalse", {0x31, 0xC0, 0xC3}, {0x0F, 0x33, 0xC3});
  nlohmann::json boot =
      sim::RunBoard(DefaultBoard(), {.images = patched.Factory()}).report["boots"][0];
  EXPECT_EQ(boot["end"]["kind"], "fault");
  ASSERT_EQ(boot["findings"].size(), 1u) << boot["findings"].dump(2);
  EXPECT_EQ(boot["findings"][0]["kind"], "unmodelled instruction");
  EXPECT_NE(boot["findings"][0]["where"].get<std::string>().find("(FixedFalse+0x0)"),
            std::string::npos);
  EXPECT_NE(boot["findings"][0]["detail"].get<std::string>().find("0F 33 (rdpmc)"),
            std::string::npos);
  EXPECT_EQ(boot["findings"][0]["phase"], "pei: board-hook PPI consumer");
}

// The driver's entry storing gBS through RAX (the boot services table) instead of into its own
// global: a write into the table the platform handed over, outside the image, its stack and its
// pools. The boot goes on from there, until the missing gBS faults.
TEST(ImageFindings, AWriteIntoTheServiceTablesIsAFinding) {
  PatchedImages patched(
      "BoardPolicyDxe", "BoardPolicyDxeEntry",
      {0x48, 0x8B, 0x42, 0x60, 0x48, 0x89, 0x05},   // mov rax, [rdx+0x60]; mov [rip+gBS], rax
      {0x48, 0x8B, 0x42, 0x60, 0x48, 0x89, 0x80});  // mov rax, [rdx+0x60]; mov [rax+...], rax
  nlohmann::json report = sim::RunBoard(DefaultBoard(), {.images = patched.Factory()}).report;
  const nlohmann::json &boot = report["boots"][0];
  ASSERT_EQ(boot["findings"].size(), 2u) << boot["findings"].dump(2);
  EXPECT_EQ(boot["findings"][0]["kind"], "write outside the image, its stack and its pools");
  EXPECT_NE(boot["findings"][0]["where"].get<std::string>().find("(BoardPolicyDxeEntry+0x16)"),
            std::string::npos);
  EXPECT_EQ(boot["findings"][0]["detail"].get<std::string>().rfind("8 bytes written at 0x", 0), 0u);
  EXPECT_EQ(boot["findings"][1]["kind"], "fault");
  EXPECT_EQ(boot["end"]["kind"], "fault");
  // The text report shows them too, each with where, the phase and what happened.
  std::string text = sim::RenderReport(report);
  std::string first =
      "  findings of the images\n    write outside the image, its stack and its "
      "pools at " +
      boot["findings"][0]["where"].get<std::string>() +
      " in \"dxe: BoardPolicyDxe entry\": 8 bytes written at 0x";
  EXPECT_NE(text.find(first), std::string::npos) << text;
  EXPECT_NE(text.find("\n    fault at "), std::string::npos) << text;
}

// The driver's entry handing InstallProtocolInterface a GUID past the end of its image, in its
// room of the images' region where nothing is mapped: the platform takes no pointer there, and
// the boot ends with the service and the address named.
TEST(ImageFindings, APointerWhereTheImagesHaveNothingEndsTheBoot) {
  const sim::cpu::ImageFile &dxe = Images().Dxe();
  const sim::cpu::MapPiece *entry = dxe.map.Function("BoardPolicyDxeEntry");
  ASSERT_TRUE(entry);
  // lea rdx, [rip+disp], the protocol's GUID, wherever the build put it in the function: the
  // seven bytes whose displacement, from the end of the instruction, reaches the GUID.
  const sim::cpu::MapPiece *guid = nullptr;
  for (const sim::cpu::MapPiece &piece : dxe.map.Pieces())
    if (piece.symbol.find("gBoardHookProtocolGuid") != std::string::npos) guid = &piece;
  ASSERT_TRUE(guid);
  const sim::cpu::PeSection *text = dxe.pe.SectionAt(entry->rva);
  ASSERT_TRUE(text);
  const uint8_t *code = dxe.pe.File().data() + text->raw_offset + (entry->rva - text->rva);
  std::vector<uint8_t> lea;
  uint32_t lea_end = 0;
  for (uint32_t at = 0; at + 7 <= entry->size && lea.empty(); ++at) {
    int32_t disp;
    std::memcpy(&disp, code + at + 3, 4);
    if (code[at] == 0x48 && code[at + 1] == 0x8D && code[at + 2] == 0x15 &&
        entry->rva + at + 7 + static_cast<uint32_t>(disp) == guid->rva) {
      lea.assign(code + at, code + at + 7);
      lea_end = at + 7;
    }
  }
  ASSERT_FALSE(lea.empty()) << "no lea rdx of the protocol's GUID in BoardPolicyDxeEntry";
  uint32_t past_image = dxe.pe.SizeOfImage() + 0x1000;
  int32_t displacement = static_cast<int32_t>(past_image - (entry->rva + lea_end));
  std::vector<uint8_t> patched_lea = {0x48, 0x8D, 0x15};
  for (int i = 0; i < 4; ++i) patched_lea.push_back(static_cast<uint8_t>(displacement >> (8 * i)));
  PatchedImages patched("BoardPolicyDxe", "BoardPolicyDxeEntry", lea, patched_lea);
  nlohmann::json boot =
      sim::RunBoard(DefaultBoard(), {.images = patched.Factory()}).report["boots"][0];
  EXPECT_EQ(boot["end"]["kind"], "fault");
  ASSERT_EQ(boot["findings"].size(), 1u) << boot["findings"].dump(2);
  EXPECT_EQ(boot["findings"][0]["kind"], "fault");
  EXPECT_NE(boot["findings"][0]["detail"].get<std::string>().find(
                "InstallProtocolInterface was handed 0x"),
            std::string::npos)
      << boot["findings"][0]["detail"];
  EXPECT_NE(
      boot["findings"][0]["detail"].get<std::string>().find("which points at no firmware memory"),
      std::string::npos);
  EXPECT_EQ(boot["findings"][0]["phase"], "dxe: BoardPolicyDxe entry");
}

}  // namespace
