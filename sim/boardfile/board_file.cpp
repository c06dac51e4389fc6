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

struct NamedSection {
  const char *name;
  BoardSection section;
};

const std::vector<NamedSection> &Sections() {
  static const std::vector<NamedSection> sections = {
      {"board", {BoardTableSchema, ParseBoardTable}},
      {"tokens", {TokensTableSchema, ParseTokensTable}},
      {"setup", {SetupTableSchema, ParseSetupTable}},
      {"cpu", {CpuTableSchema, ParseCpuTable}},
      {"pei", {PeiTableSchema, ParsePeiTable}},
      {"connect_notify", {ConnectNotifyTableSchema, ParseConnectNotifyTable}},
      {"faults", {FaultsTableSchema, ParseFaultsTable}},
      {"bounds", {BoundsTableSchema, ParseBoundsTable}},
      // PCIe fabric and NICs
      {"pcie", {PcieTableSchema, ParsePcieTable}},
      {"mac_lists", {MacListsTableSchema, ParseMacListsTable}},
      // BMC, I2C and platform PPIs
      {"bmc", {BmcTableSchema, ParseBmcTable}},
      {"i2c", {I2cTableSchema, ParseI2cTable}},
      // CMOS, reset, outside DXE services
      {"cmos", {CmosTableSchema, ParseCmosTable}},
      {"services", {ServicesTableSchema, ParseServicesTable}},
      // HOBs, heap buffers, POST codes, halt probe
      {"hob", {HobTableSchema, ParseHobTable}},
      {"heap_buffer_list", {HeapBufferListTableSchema, ParseHeapBufferListTable}},
      {"halt", {HaltTableSchema, ParseHaltTable}},
      // UART, redirect port, HDT, S3
      {"uart", {UartTableSchema, ParseUartTable}},
      {"redirect", {RedirectTableSchema, ParseRedirectTable}},
      {"hdt", {HdtTableSchema, ParseHdtTable}},
      {"s3", {S3TableSchema, ParseS3Table}},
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
    for (const auto &[name, section] : Sections())
      t.keys.push_back({.name = name,
                        .type = KeyType::kTable,
                        .meaning = section.schema().title,
                        .table = &section.schema()});
    return t;
  }();
  return root;
}

bool IsNumberKeyedTable(const std::string &schema_path) {
  const SchemaTable *table = TableAt(schema_path);
  return table && table->map_key && table->map_key->type == KeyType::kInteger;
}

namespace {

// A table that reads into one member of the board alone, from nothing but its own keys: taken
// as read last time when it has not changed, and kept for next time when read now.
template <typename T>
bool ReuseRead(const std::optional<TablesRead::Read<T>> &read, const toml::table &now, T &into) {
  if (!read || read->table != now) return false;
  into = read->value;
  return true;
}

}  // namespace

BoardConfig BuildBoardConfig(const toml::table &root, const std::string &source,
                             TablesRead *reads) {
  BoardConfig config;
  config.source = source;
  TomlSection top(root, "", source, BoardSchema());
  for (const auto &[name, section] : Sections()) {
    if (!top.Has(name)) continue;
    TomlSection table = top.Table(name);
    const toml::table *now = reads ? root.get_as<toml::table>(name) : nullptr;
    bool pcie = now && section.parse == ParsePcieTable;
    bool hob = now && section.parse == ParseHobTable;
    if ((pcie && ReuseRead(reads->pcie, *now, config.pcie)) ||
        (hob && ReuseRead(reads->hob, *now, config.hobs)))
      continue;
    section.parse(table, config);
    table.RejectUnknownKeys();
    if (pcie) reads->pcie = {{*now, config.pcie}};
    if (hob) reads->hob = {{*now, config.hobs}};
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
