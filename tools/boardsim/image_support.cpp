// boardsim-images' side of the images: the image runner, its coverage counts and the gdb stub.
#include "tools/boardsim/image_support.h"

#include <fmt/format.h>

#include <filesystem>
#include <map>
#include <tuple>

#include "sim/cpu/code_coverage.h"
#include "sim/cpu/gdb_stub.h"
#include "sim/cpu/image_runner.h"
#include "tools/boardsim/fingerprint.h"

namespace boardsim {

// Shared between the image runner's options and the functions below: boots add to it, and
// FinishGdb and the coverage functions read it after LoadImages has returned.
struct ImageSession {
  // With coverage: what the boots' processors ran, added up, and the images as coverage maps it.
  std::shared_ptr<sim::cpu::CodeCoverage> coverage;
  std::vector<sim::cpu::CoverageImage> coverage_images;
  std::shared_ptr<sim::cpu::GdbStub> gdb;
};

namespace {

// --gdb: the stub, listening before the boot starts, for the modules asked for, with the debug
// twin of each image (what make images writes beside it) as the symbols gdb loads.
std::shared_ptr<sim::cpu::GdbStub> StartGdbStub(const std::string &images, const GdbRequest &o) {
  sim::cpu::GdbTarget target;
  std::error_code error;
  std::filesystem::path folder = std::filesystem::absolute(images, error);
  if (error) folder = images;
  for (auto [name, module, is64] : {std::tuple{"BoardDetectPei", "pei", false},
                                    std::tuple{"BoardPolicyDxe", "dxe", true}}) {
    // "pei" or "dxe" keeps one of the two images, "both" keeps both.
    if (o.module != module && o.module != "both") continue;
    sim::cpu::GdbModule m{name, is64,
                          (folder / (std::string(name) + ".debug.efi")).lexically_normal().string()};
    // Missing symbols only cost gdb its names and lines, so the stub still starts after the
    // warning.
    if (!std::filesystem::exists(m.symbols_path, error))
      fmt::print(stderr,
                 "boardsim: warning: --gdb: {} is missing: gdb will find no functions or lines "
                 "(make images writes it beside the image)\n",
                 m.symbols_path);
    target.modules.push_back(std::move(m));
  }
  if (!o.script.empty()) target.script_path = std::filesystem::absolute(o.script, error).string();
  try {
    return std::make_shared<sim::cpu::GdbStub>(static_cast<uint16_t>(o.port), target);
  } catch (const sim::cpu::GdbStubError &e) {
    // Turned into the type image_support.h declares, so that callers can catch it without the
    // emulator's headers.
    throw GdbSetUpError(e.what());
  }
}

}  // namespace

LoadedImages LoadImages(const std::string &folder, bool coverage, const GdbRequest &gdb) {
  auto session = std::make_shared<ImageSession>();
  // Kept outside the try block: inside it, a GdbSetUpError would be caught as a std::exception and
  // come out as an "--images" error, losing its type.
  if (gdb.port >= 0) session->gdb = StartGdbStub(folder, gdb);
  try {
    sim::cpu::FirmwareImages images(folder);
    LoadedImages loaded;
    loaded.firmware = nlohmann::json::object();
    std::map<std::string, std::string> digests;
    for (const sim::cpu::ImageFile *image : {&images.Pei(), &images.Dxe()}) {
      const std::vector<uint8_t> &file = image->pe.File();
      std::string name = std::filesystem::path(image->pe.Name()).filename().string();
      // Keyed by file name without the folder, so the same image gives the same entry wherever it
      // lies. The digests also go to LoadCoverageImages below.
      digests[name] = Sha256Hex({reinterpret_cast<const char *>(file.data()), file.size()});
      loaded.firmware[name] = digests[name];
    }
    // The options must be complete before Factory takes them; coverage stays unset unless it was
    // asked for.
    sim::cpu::ImageRunOptions options{.gdb = session->gdb};
    if (coverage) {
      session->coverage = std::make_shared<sim::cpu::CodeCoverage>();
      session->coverage_images = sim::cpu::LoadCoverageImages(images, folder, digests);
      options.coverage = session->coverage;
    }
    loaded.factory = images.Factory(options);
    // Moved last, since the lines above still use the session.
    loaded.session = std::move(session);
    return loaded;
  } catch (const std::exception &e) {
    throw std::runtime_error(fmt::format(
        "--images {}: {} (make images builds them into build/release/firmware)", folder, e.what()));
  }
}

void FinishGdb(const LoadedImages &images, int exit_status) {
  // Does nothing when no images were loaded or no stub was started.
  if (images.session && images.session->gdb) images.session->gdb->Finish(exit_status);
}

std::optional<WorkerCounts> ImageCoverageCounts(const LoadedImages &images) {
  if (!images.session || !images.session->coverage) return std::nullopt;
  std::shared_ptr<sim::cpu::CodeCoverage> counts = images.session->coverage;
  // Each callback holds its own shared_ptr, so the counts outlive the LoadedImages they came from.
  // The reset assigns to the object in place rather than replacing the pointer, so the runner,
  // which was given the same object, goes on counting into it. Counts travel between processes as
  // JSON text, and the last callback adds a worker's to those already here.
  return WorkerCounts{[counts] { *counts = {}; }, [counts] { return counts->Json().dump(); },
                      [counts](const std::string &text) {
                        counts->Add(sim::cpu::CodeCoverage::FromJson(nlohmann::json::parse(text)));
                      }};
}

std::string ImageCoverageTracefile(const LoadedImages &images) {
  // Throws instead of returning an empty tracefile, which would read as nothing having run.
  if (!images.session || !images.session->coverage)
    throw std::runtime_error("no coverage was counted");
  return sim::cpu::LcovTracefile(*images.session->coverage, images.session->coverage_images,
                                 "boardsim");
}

}  // namespace boardsim
