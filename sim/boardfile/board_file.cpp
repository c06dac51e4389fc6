// Reads a board file. Every top-level table belongs to one subsystem of the virtual board; each
// has its schema and its parser, listed here in the order the report shows them.
#include "sim/boardfile/board_file.h"

#include <fmt/format.h>

#include <vector>

#include "sim/boardfile/bmc_i2c_tables.h"
#include "sim/boardfile/board_bounds_tables.h"
#include "sim/boardfile/board_document.h"
#include "sim/boardfile/board_toml.h"
#include "sim/boardfile/cpu_cmos_tables.h"
#include "sim/boardfile/faults_table.h"
#include "sim/boardfile/hob_heap_buffer_list_halt_tables.h"
#include "sim/boardfile/pcie_table.h"
#include "sim/boardfile/pei_connect_notify_tables.h"
#include "sim/boardfile/s3_table.h"
#include "sim/boardfile/services_mac_lists_tables.h"
#include "sim/boardfile/tokens_setup_tables.h"
#include "sim/boardfile/uart_redirect_hdt_tables.h"

namespace sim {

namespace {

// The members of the board a table reads into, taken over from a build that read the same table.
using KeepRead = void (*)(const BoardConfig &read, BoardConfig &into);
template <auto... Members>
void Keep(const BoardConfig &read, BoardConfig &into) {
  ((into.*Members = read.*Members), ...);
}

struct NamedSection {
  const char *name;
  BoardSection section;
  KeepRead keep;
  // Another table whose members this one's parser reads: a change there is a change here.
  const char *reads_too = nullptr;
};

const std::vector<NamedSection> &Sections() {
  static const std::vector<NamedSection> sections = {
      {"board",
       {BoardTableSchema, ParseBoardTable},
       Keep<&BoardConfig::name, &BoardConfig::max_boots>},
      {"tokens", {TokensTableSchema, ParseTokensTable}, Keep<&BoardConfig::tokens>},
      {"setup", {SetupTableSchema, ParseSetupTable}, Keep<&BoardConfig::setup>},
      {"cpu", {CpuTableSchema, ParseCpuTable}, Keep<&BoardConfig::cpu>},
      {"pei", {PeiTableSchema, ParsePeiTable}, Keep<&BoardConfig::pei_ppi_order>},
      {"connect_notify",
       {ConnectNotifyTableSchema, ParseConnectNotifyTable},
       Keep<&BoardConfig::connect_notify>},
      {"faults", {FaultsTableSchema, ParseFaultsTable}, Keep<&BoardConfig::faults>},
      {"bounds", {BoundsTableSchema, ParseBoundsTable}, Keep<&BoardConfig::bounds>},
      // PCIe fabric and NICs
      {"pcie", {PcieTableSchema, ParsePcieTable}, Keep<&BoardConfig::pcie>},
      {"mac_lists", {MacListsTableSchema, ParseMacListsTable}, Keep<&BoardConfig::mac_lists>},
      // BMC, I2C and platform PPIs
      {"bmc", {BmcTableSchema, ParseBmcTable}, Keep<&BoardConfig::bmc>},
      {"i2c", {I2cTableSchema, ParseI2cTable}, Keep<&BoardConfig::i2c>},
      // CMOS, reset, outside DXE services
      {"cmos", {CmosTableSchema, ParseCmosTable}, Keep<&BoardConfig::cmos>},
      {"services", {ServicesTableSchema, ParseServicesTable}, Keep<&BoardConfig::services>},
      // HOBs, heap buffers, POST codes, halt probe
      {"hob", {HobTableSchema, ParseHobTable}, Keep<&BoardConfig::hobs>},
      {"heap_buffer_list",
       {HeapBufferListTableSchema, ParseHeapBufferListTable},
       Keep<&BoardConfig::heap_buffer_list>,
       "hob"},
      {"halt", {HaltTableSchema, ParseHaltTable}, Keep<&BoardConfig::halt_probe>},
      // UART, redirect port, HDT, S3
      {"uart", {UartTableSchema, ParseUartTable}, Keep<&BoardConfig::uart>},
      {"redirect", {RedirectTableSchema, ParseRedirectTable}, Keep<&BoardConfig::redirect>},
      {"hdt", {HdtTableSchema, ParseHdtTable}, Keep<&BoardConfig::hdt>},
      {"s3", {S3TableSchema, ParseS3Table}, Keep<&BoardConfig::s3>},
  };
  return sections;
}

// The schema table at a schema path ("tokens", "hob.heap_buffer[].u8"), or nullptr.
const SchemaTable *TableAt(const std::string &schema_path) {
  const SchemaTable *table = &BoardSchema();
  size_t at = 0;
  while (table && at < schema_path.size()) {
    size_t end = schema_path.find('.', at);
    std::string part =
        schema_path.substr(at, end == std::string::npos ? std::string::npos : end - at);
    at = end == std::string::npos ? schema_path.size() : end + 1;
    bool element = part.size() > 2 && part.substr(part.size() - 2) == "[]";
    if (element) part.resize(part.size() - 2);
    const SchemaKey *key = table->map_value ? &*table->map_value : FindKey(*table, part);
    if (!key || !key->table || (element != (key->type == KeyType::kTables))) return nullptr;
    table = key->table;
  }
  return table;
}

}  // namespace

const SchemaTable &BoardSchema() {
  static const SchemaTable root = [] {
    SchemaTable t{.path = "", .title = "a board file", .meaning = "", .keys = {}};
    t.keys.push_back({.name = "base",
                      .type = KeyType::kString,
                      .meaning = "the board this file starts from: \"default\" (the built-in "
                                 "board) or a path relative to this file; before the first table",
                      .range = "\"default\" or a path"});
    for (const NamedSection &s : Sections())
      t.keys.push_back({.name = s.name,
                        .type = KeyType::kTable,
                        .meaning = s.section.schema().title,
                        .table = &s.section.schema()});
    return t;
  }();
  return root;
}

bool IsNumberKeyedTable(const std::string &schema_path) {
  const SchemaTable *table = TableAt(schema_path);
  return table && table->map_key && table->map_key->type == KeyType::kInteger;
}

BoardConfig BuildBoardConfig(const toml::table &root, const std::string &source,
                             TablesRead *reads) {
  BoardConfig config;
  config.source = source;
  // The board built last, when it was built from these tables but the ones changed since.
  const BoardConfig *last = reads && reads->last ? &*reads->last : nullptr;
  auto changed = [&](const NamedSection &s) {
    return reads->changed.count(s.name) || (s.reads_too && reads->changed.count(s.reads_too));
  };
  TomlSection top(root, "", source, BoardSchema());
  for (const NamedSection &s : Sections()) {
    if (last && !changed(s)) {
      s.keep(*last, config);
      continue;
    }
    if (!top.Has(s.name)) continue;
    TomlSection table = top.Table(s.name);
    s.section.parse(table, config);
    table.RejectUnknownKeys();
  }
  // Keys set since the last build are in tables of the schema (they are checked when set): only
  // a whole board read can hold an unknown table.
  if (!last) top.RejectUnknownKeys();
  if (reads) {
    reads->last = config;
    reads->changed.clear();
  }
  return config;
}

BoardConfig ParseBoardText(const std::string &text, const std::string &source) {
  return BoardDocument::Parse(text, source).Build();
}

BoardConfig LoadBoardFile(const std::string &path) {
  return BoardDocument::Load(path).Build();
}

}  // namespace sim
