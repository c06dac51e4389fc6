// Reads a board file. Every top-level table belongs to one subsystem of the virtual board; each
// has its parser below, in the order the report shows them.
#include "sim/boardfile/board_file.h"

#include <fmt/format.h>

#include <functional>
#include <set>
#include <utility>
#include <vector>

#include "sim/boardfile/bmc_i2c_board_file.h"
#include "sim/boardfile/board_document.h"
#include "sim/boardfile/board_toml.h"
#include "sim/boardfile/hob_halt_sections.h"
#include "sim/boardfile/pcie_section.h"
#include "sim/machine/guid_names.h"

namespace sim {

namespace {

using SectionParser = std::function<void(TomlSection &, BoardConfig &)>;

void ParseBoard(TomlSection &s, BoardConfig &c) {
  c.name = s.String("name", c.name);
  c.max_boots = static_cast<unsigned>(s.Integer("max_boots", c.max_boots, 64));
  if (c.max_boots == 0) s.Fail("max_boots", "must be at least 1");
}

void ParseTokens(TomlSection &s, BoardConfig &c) {
  for (const auto &[token, key] : s.NumberKeys("token numbers", 0xFFFFFFFF))
    c.tokens[static_cast<uint32_t>(token)] = s.Integer(key, 0);
}

void ParseSetup(TomlSection &s, BoardConfig &c) {
  c.setup.present = s.Bool("present", c.setup.present);
  c.setup.size = s.Integer("size", c.setup.size, 1 << 20);
  c.setup.option_byte = static_cast<uint8_t>(s.Integer("byte_4062", c.setup.option_byte, 0xFF));
}

void ParseCpu(TomlSection &s, BoardConfig &c) {
  c.cpu.pstate = static_cast<unsigned>(s.Integer("pstate", c.cpu.pstate, 7));
  c.cpu.fid = static_cast<uint8_t>(s.Integer("fid", c.cpu.fid, 0xFF));
  c.cpu.did = static_cast<uint8_t>(s.Integer("did", c.cpu.did, 0x3F));
  TomlSection msrs = s.Table("msrs");
  for (const auto &[msr, key] : msrs.NumberKeys("MSR numbers", 0xFFFFFFFF))
    c.cpu.msrs[static_cast<uint32_t>(msr)] = msrs.Integer(key, 0);
}

void ParsePei(TomlSection &s, BoardConfig &c) {
  c.pei_ppi_order = s.Strings("ppi_order", c.pei_ppi_order);
  for (const auto &name : c.pei_ppi_order)
    if (!GuidByName(name)) s.Fail("ppi_order", fmt::format("unknown PPI \"{}\"", name));
}

void ParseConnectNotify(TomlSection &s, BoardConfig &c) {
  c.connect_notify.before_driver = s.Bool("before_driver", c.connect_notify.before_driver);
  c.connect_notify.after_driver =
      static_cast<unsigned>(s.Integer("after_driver", c.connect_notify.after_driver, 8));
}

EFI_GUID GuidNamed(TomlSection &s, const std::string &key, const std::string &name) {
  auto g = GuidByName(name);
  if (!g) s.Fail(key, fmt::format("unknown PPI or protocol \"{}\"", name));
  return *g;
}

EFI_STATUS StatusNamed(TomlSection &s, const std::string &key) {
  static const std::vector<std::pair<std::string, EFI_STATUS>> names = {
      {"EFI_SUCCESS", EFI_SUCCESS},
      {"EFI_WARN_UNKNOWN_GLYPH", EFI_WARN_UNKNOWN_GLYPH},
      {"EFI_INVALID_PARAMETER", EFI_INVALID_PARAMETER},
      {"EFI_UNSUPPORTED", EFI_UNSUPPORTED},
      {"EFI_DEVICE_ERROR", EFI_DEVICE_ERROR},
      {"EFI_OUT_OF_RESOURCES", EFI_OUT_OF_RESOURCES},
      {"EFI_NOT_FOUND", EFI_NOT_FOUND},
      {"EFI_ACCESS_DENIED", EFI_ACCESS_DENIED},
      {"EFI_TIMEOUT", EFI_TIMEOUT},
  };
  std::string text = s.String(key, "");
  for (const auto &[n, v] : names)
    if (n == text) return v;
  s.Fail(key, fmt::format("unknown status \"{}\"", text));
}

void ParseFaults(TomlSection &s, BoardConfig &c) {
  for (const auto &name : s.Strings("hidden", {}))
    c.faults.hidden.insert(GuidNamed(s, "hidden", name));
  for (const auto &name : s.Strings("refuse_install", {}))
    c.faults.refuse_install.insert(GuidNamed(s, "refuse_install", name));
  TomlSection services = s.Table("services");
  for (const auto &key : services.Keys()) c.faults.service_status[key] = StatusNamed(services, key);
  c.faults.fail_pool_call = static_cast<unsigned>(s.Integer("fail_pool_call", 0, 1u << 20));
  c.faults.pool_exhausted = s.Bool("pool_exhausted", false);
}

void ParseCmos(TomlSection &s, BoardConfig &c) {
  TomlSection bytes = s.Table("bytes");
  for (const auto &[index, key] : bytes.NumberKeys("CMOS indices", 0x7F))
    c.cmos.bytes[static_cast<uint8_t>(index)] = static_cast<uint8_t>(bytes.Integer(key, 0, 0xFF));
}

void ParseServices(TomlSection &s, BoardConfig &c) {
  c.services.setup_control = s.Bool("setup_control", c.services.setup_control);
  c.services.smbios = s.Bool("smbios", c.services.smbios);
}

void ParseUart(TomlSection &s, BoardConfig &c) {
  c.uart.present = s.Bool("present", c.uart.present);
  c.uart.memory_mapped = s.Bool("memory_mapped", c.uart.memory_mapped);
  c.uart.base = s.Integer("base", c.uart.base);
  c.uart.line_status = s.String("line_status", c.uart.line_status);
  if (c.uart.line_status != "ready" && c.uart.line_status != "after_reads" &&
      c.uart.line_status != "never")
    s.Fail("line_status", "is \"ready\", \"after_reads\" or \"never\"");
  c.uart.ready_after_reads = s.Integer("ready_after_reads", c.uart.ready_after_reads);
  c.uart.stuck_after_bytes = s.Integer("stuck_after_bytes", c.uart.stuck_after_bytes);
  if (!c.uart.memory_mapped && c.uart.base > 0xFFF8)
    s.Fail("base", "a port-mapped UART needs 8 ports below 0x10000");
}

void ParseRedirect(TomlSection &s, BoardConfig &c) {
  c.redirect.present = s.Bool("present", c.redirect.present);
  c.redirect.port = static_cast<uint16_t>(s.Integer("port", c.redirect.port, 0xFFFF));
}

void ParseHdt(TomlSection &s, BoardConfig &c) {
  c.hdt.attached = s.Bool("attached", c.hdt.attached);
  c.hdt.dr2 = s.Integer("dr2", c.hdt.dr2);
  c.hdt.dr3 = s.Integer("dr3", c.hdt.dr3);
}

void ParseS3(TomlSection &s, BoardConfig &c) {
  c.s3.table = s.Bool("table", c.s3.table);
  c.s3.signature_valid = s.Bool("signature_valid", c.s3.signature_valid);
  c.s3.boundary_valid = s.Bool("boundary_valid", c.s3.boundary_valid);
  c.s3.comm_buffer = s.Bool("comm_buffer", c.s3.comm_buffer);
  c.s3.smm_communication = s.Bool("smm_communication", c.s3.smm_communication);
}

const std::vector<std::pair<std::string, SectionParser>> &Sections() {
  static const std::vector<std::pair<std::string, SectionParser>> sections = {
      {"board", ParseBoard},
      {"tokens", ParseTokens},
      {"setup", ParseSetup},
      {"cpu", ParseCpu},
      {"pei", ParsePei},
      {"connect_notify", ParseConnectNotify},
      {"faults", ParseFaults},
      // PCIe fabric and NICs
      {"pcie", ParsePcieSection},

      // BMC, I2C and platform PPIs
      {"bmc", ParseBmcSection},
      {"i2c", ParseI2cSection},

      // CMOS, reset, outside DXE services
      {"cmos", ParseCmos},
      {"services", ParseServices},

      // HOBs, heap buffers, POST codes, halt probe
      {"hob", ParseHobSection},
      {"heap_buffer_list", ParseHeapBufferListSection},
      {"halt", ParseHaltSection},

      // UART, redirect port, HDT, S3
      {"uart", ParseUart},
      {"redirect", ParseRedirect},
      {"hdt", ParseHdt},
      {"s3", ParseS3},
  };
  return sections;
}

}  // namespace

bool IsNumberKeyedTable(const std::string &schema_path) {
  static const std::set<std::string> tables = {"tokens",
                                               "cpu.msrs",
                                               "cmos.bytes",
                                               "hob.heap_buffer[].u8",
                                               "hob.heap_buffer[].u16",
                                               "hob.heap_buffer[].u32",
                                               "hob.heap_buffer[].u64",
                                               "heap_buffer_list.buffer[].u8",
                                               "heap_buffer_list.buffer[].u16",
                                               "heap_buffer_list.buffer[].u32",
                                               "heap_buffer_list.buffer[].u64"};
  return tables.count(schema_path) != 0;
}

BoardConfig BuildBoardConfig(const toml::table &root, const std::string &source) {
  BoardConfig config;
  config.source = source;
  TomlSection top(root, "", source);
  for (const auto &[name, parse] : Sections()) {
    if (!top.Has(name)) continue;
    TomlSection section = top.Table(name);
    parse(section, config);
    section.RejectUnknownKeys();
  }
  top.RejectUnknownKeys();
  return config;
}

BoardConfig ParseBoardText(const std::string &text, const std::string &source) {
  return BoardDocument::Parse(text, source).Build();
}

BoardConfig LoadBoardFile(const std::string &path) {
  return BoardDocument::Load(path).Build();
}

}  // namespace sim
