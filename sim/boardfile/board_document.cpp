#include "sim/boardfile/board_document.h"

#include <fmt/format.h>

#include <algorithm>
#include <array>
#include <cctype>
#include <filesystem>
#include <optional>
#include <sstream>

#include "default_board.h"
#include "sim/boardfile/board_file.h"
#include "sim/boardfile/board_schema.h"
#include "sim/boardfile/board_toml.h"
#include "sim/io/input_file.h"

namespace sim {

namespace {

// Boards that start from boards that start from boards: deeper than this is a loop in all but name.
constexpr size_t kMaxBaseDepth = 16;

toml::table ParseToml(std::string_view text, const std::string &source) {
  try {
    return toml::parse(text, source);
  } catch (const toml::parse_error &e) {
    std::string what(e.description());
    // The slip behind most of these: a word where TOML wants a quoted string.
    if (what.find("could not determine value type") != std::string::npos)
      what += "; strings are quoted, as nic = \"broadcom-165f\"";
    throw BoardFileError(source, e.source().begin.line, "(syntax)", what, e.source().begin.column);
  }
}

std::string Join(const std::string &path, std::string_view key) {
  return path.empty() ? std::string(key) : path + "." + std::string(key);
}

// Two keys of a number-keyed table that name the same number ("445" and "0x1BD"): the later layer
// replaces the earlier key.
void EraseSameNumber(toml::table &into, std::string_view key) {
  bool ok = false;
  uint64_t number = ParseNumberText(std::string(key), &ok);
  if (!ok) return;
  for (auto it = into.begin(); it != into.end(); ++it) {
    bool other_ok = false;
    if (it->first.str() != key &&
        ParseNumberText(std::string(it->first.str()), &other_ok) == number && other_ok) {
      into.erase(it);
      return;
    }
  }
}

bool IsIndex(std::string_view text) {
  if (text.empty() || text.size() > 6) return false;
  for (char c : text)
    if (c < '0' || c > '9') return false;
  return true;
}

// "43:00.1": a PCIe function by its address, bus:device.function in hex, as lspci writes it.
std::optional<std::array<int64_t, 3>> AddressOf(std::string_view text) {
  auto hex = [](char c) { return std::isxdigit(static_cast<unsigned char>(c)) != 0; };
  if (text.size() != 7 || !hex(text[0]) || !hex(text[1]) || text[2] != ':' || !hex(text[3]) ||
      !hex(text[4]) || text[5] != '.' || text[6] < '0' || text[6] > '7')
    return std::nullopt;
  auto number = [&](size_t at, size_t n) {
    return static_cast<int64_t>(std::stoul(std::string(text.substr(at, n)), nullptr, 16));
  };
  return std::array<int64_t, 3>{number(0, 2), number(3, 2), number(6, 1)};
}

bool IsElementKey(std::string_view text) {
  return IsIndex(text) || AddressOf(text);
}

// The element of an array of tables a key names: an index, or the function at an address.
std::optional<size_t> ElementOf(const toml::array &array, std::string_view key) {
  if (IsIndex(key)) {
    size_t index = std::stoul(std::string(key));
    return index < array.size() ? std::optional<size_t>(index) : std::nullopt;
  }
  auto address = AddressOf(key);
  if (!address) return std::nullopt;
  for (size_t i = 0; i < array.size(); ++i) {
    const toml::table *f = array[i].as_table();
    if (!f) continue;
    auto field = [&](const char *name) {
      return f->get(name) ? f->get(name)->value_or<int64_t>(-1) : 0;
    };
    if (field("bus") == (*address)[0] && field("device") == (*address)[1] &&
        field("function") == (*address)[2])
      return i;
  }
  return std::nullopt;
}

std::string NoElement(const std::string &path, const toml::array &array, std::string_view key) {
  return AddressOf(key)
             ? fmt::format("{} has no function at {}", path, key)
             : fmt::format("{} has {} entries; there is no entry {}", path, array.size(), key);
}

bool AllElementKeys(const toml::table &table) {
  if (table.empty()) return false;
  for (const auto &[k, v] : table)
    if (!IsElementKey(k.str())) return false;
  return true;
}

std::string FileOf(const toml::node &node, const std::string &fallback) {
  return node.source().path ? *node.source().path : fallback;
}

void Merge(toml::table &into, toml::table &&from, const std::string &path,
           std::vector<std::string> &notes);

// The PCIe functions with remove = true leave the board: an overlay or a --set takes one of the
// base's out by its address. A remove that is not a boolean stays, for the reader to refuse.
void DropRemovedFunctions(toml::table &root) {
  toml::array *functions = root.at_path("pcie.functions").as_array();
  if (!functions) return;
  for (size_t i = functions->size(); i-- > 0;) {
    const toml::table *f = functions->get(i)->as_table();
    const toml::node *remove = f ? f->get("remove") : nullptr;
    if (remove && remove->is_boolean() && remove->as_boolean()->get())
      functions->erase(functions->begin() + static_cast<ptrdiff_t>(i));
  }
}

// [pcie.functions.3] or [pcie.functions."43:00.1"] over an array of tables: the table patches
// element 3, or the function at that address.
void PatchElements(toml::array &into, toml::table &&from, const std::string &path,
                   std::vector<std::string> &notes) {
  for (auto &&[k, v] : from) {
    std::optional<size_t> found = ElementOf(into, k.str());
    if (!found)
      throw BoardFileError(FileOf(v, ""), v.source().begin.line, Join(path, k.str()),
                           NoElement(path, into, k.str()));
    size_t index = *found;
    toml::table *element = into[index].as_table();
    if (element && v.is_table())
      Merge(*element, std::move(*v.as_table()), path + "[]", notes);
    else
      into.replace(into.begin() + static_cast<ptrdiff_t>(index), std::move(v));
  }
}

// path is the schema path of the tables ("tokens", "hob.heap_buffer[].u8"), to know which tables
// are number-keyed.
void Merge(toml::table &into, toml::table &&from, const std::string &path,
           std::vector<std::string> &notes) {
  bool numbered = IsNumberKeyedTable(path);
  for (auto &&[k, v] : from) {
    std::string_view key = k.str();
    if (numbered) EraseSameNumber(into, key);
    toml::node *have = into.get(key);
    if (have && have->is_table() && v.is_table()) {
      Merge(*have->as_table(), std::move(*v.as_table()), Join(path, key), notes);
    } else if (have && have->is_array() && v.is_table() && AllElementKeys(*v.as_table())) {
      PatchElements(*have->as_array(), std::move(*v.as_table()), Join(path, key), notes);
    } else {
      // An array of tables replaces the base's whole array: worth saying when the base had one,
      // as [[pcie.functions]] written to change one function drops all the others.
      const toml::array *before = have ? have->as_array() : nullptr;
      const toml::array *after = v.as_array();
      if (before && after && !before->empty() && before->is_array_of_tables() &&
          after->is_array_of_tables())
        notes.push_back(fmt::format(
            "{}:{}: [[{}]] replaces all {} entries of the base with these {}; to change one, "
            "patch it by index ([{}.3]){}",
            FileOf(v, "?"), v.source().begin.line, Join(path, key), before->size(), after->size(),
            Join(path, key),
            Join(path, key) == "pcie.functions" ? " or by address ([pcie.functions.\"43:00.1\"])"
                                                : ""));
      into.insert_or_assign(k, std::move(v));
    }
  }
}

// A key of --set: dotted, with "name[3]" as another way of writing "name.3", and "quoted" parts
// for keys that are not bare TOML keys.
std::vector<std::string> SplitKey(std::string_view key, const std::string &origin) {
  std::vector<std::string> parts;
  std::string part;
  bool quoted = false;
  auto fail = [&](const char *why) { throw BoardFileError(origin, 0, std::string(key), why); };
  auto finish = [&] {
    if (part.empty())
      fail("has an empty part; keys are dotted, as tokens.1 or pcie.functions.3.bar0");
    parts.push_back(std::move(part));
    part.clear();
  };
  for (size_t i = 0; i < key.size(); ++i) {
    char c = key[i];
    if (quoted) {
      if (c == '"')
        quoted = false;
      else
        part += c;
    } else if (c == '"') {
      quoted = true;
    } else if (c == '.') {
      finish();
    } else if (c == '[') {
      size_t close = key.find(']', i);
      if (close == std::string_view::npos || !IsIndex(key.substr(i + 1, close - i - 1)))
        fail("has a '[' without an index and ']'");
      finish();
      part = std::string(key.substr(i + 1, close - i - 1));
      i = close;
      if (i + 1 < key.size() && key[i + 1] != '.' && key[i + 1] != '[')
        fail("continues after ']' without a '.'");
      if (i + 1 < key.size() && key[i + 1] == '.') ++i;
      finish();
    } else {
      part += c;
    }
  }
  if (quoted) fail("has an unterminated quote");
  if (!part.empty() || parts.empty() || key.back() == '.') finish();
  return parts;
}

// A bare word (no quotes, brackets or braces) that is not TOML is taken as a string, so that
// --set halt.probe=halt needs no shell quoting.
bool IsBareWord(std::string_view value) {
  if (value.empty()) return false;
  for (char c : value)
    if (c == '"' || c == '\'' || c == '[' || c == ']' || c == '{' || c == '}' || c == '\n' ||
        c == '\\')
      return false;
  return true;
}

// The value as a table of one key, "v".
toml::table ParseValue(std::string_view value, const std::string &key, const std::string &origin) {
  std::string text = "v = " + std::string(value);
  toml::table parsed;
  try {
    parsed = toml::parse(text, origin);
  } catch (const toml::parse_error &e) {
    if (!IsBareWord(value))
      throw BoardFileError(origin, 0, key, fmt::format("is not a TOML value: {}", e.description()));
    try {
      parsed = toml::parse("v = \"" + std::string(value) + "\"", origin);
    } catch (const toml::parse_error &as_text) {
      throw BoardFileError(origin, 0, key,
                           fmt::format("is not a TOML value: {}", as_text.description()));
    }
  }
  if (parsed.size() != 1 || !parsed.contains("v"))
    throw BoardFileError(origin, 0, key, "takes one TOML value");
  return parsed;
}

// Checks a dotted key against the board-file schema before anything is set, so that a misspelt
// key is refused with the option named and the nearest known key. Keys of tables keyed by
// number or name ([tokens], [faults.services]) are checked when the board is built.
const SchemaKey *CheckKeyPath(const std::vector<std::string> &parts, const std::string &key,
                              const std::string &origin) {
  const SchemaTable *table = &BoardSchema();
  std::string path;
  for (size_t i = 0; i < parts.size(); ++i) {
    const std::string &part = parts[i];
    const SchemaKey *schema_key = table->map_value ? &*table->map_value : FindKey(*table, part);
    if (!schema_key) {
      std::string where = path.empty() ? "a board file" : "[" + path + "]";
      auto near = NearestName(part, KeyNames(*table));
      throw BoardFileError(
          origin, 0, key,
          near ? fmt::format("{} has no key \"{}\"; did you mean \"{}\"?", where, part, *near)
               : fmt::format("{} has no key \"{}\"", where, part));
    }
    path = Join(path, part);
    if (i + 1 == parts.size()) return schema_key;
    if (schema_key->type == KeyType::kTables) {
      if (!IsElementKey(parts[++i]))
        throw BoardFileError(origin, 0, key,
                             fmt::format("{} is an array of tables; an index follows it, as {}.0 "
                                         "(or a function's address, as {}.\"43:00.1\")",
                                         path, path, path));
      if (i + 1 == parts.size()) return schema_key;
      table = schema_key->table;
    } else if (schema_key->type == KeyType::kTable || schema_key->table) {
      // Also a value that may be written as a table instead ([faults.services]: a status, or
      // the calls that fail): a key below it is a key of the table, or, where the value is an
      // array of such tables, an index and then a key of that element.
      table = schema_key->table;
      if (schema_key->type != KeyType::kTable && IsIndex(parts[i + 1])) {
        path = fmt::format("{}.{}", path, parts[++i]);
        if (i + 1 == parts.size()) return schema_key;
      }
    } else {
      throw BoardFileError(origin, 0, key, fmt::format("{} is a value, not a table", path));
    }
  }
  return nullptr;
}

}  // namespace

std::string ReadBoardFileText(const std::string &path) {
  try {
    return ReadInputFile(path, {.what = "a board file", .max_bytes = kMaxBoardFileBytes});
  } catch (const InputFileError &e) {
    throw BoardFileError(path, 0, "", e.reason());
  }
}

const char *DefaultBoardText() {
  return kDefaultBoardToml;
}

BoardDocument BoardDocument::Default() {
  return Parse(kDefaultBoardToml, kDefaultBoardSource);
}

BoardDocument BoardDocument::Parse(std::string_view text, const std::string &source) {
  std::vector<std::string> chain;
  return FromText(text, source, chain);
}

BoardDocument BoardDocument::Load(const std::string &path) {
  std::vector<std::string> chain;
  return FromFile(path, chain);
}

BoardDocument BoardDocument::FromFile(const std::string &path, std::vector<std::string> &chain) {
  std::error_code ec;
  std::string canonical = std::filesystem::weakly_canonical(path, ec).string();
  for (size_t i = 0; i < chain.size(); ++i)
    if (chain[i] == canonical) {
      // The circle, file by file, from the board that starts it.
      std::string circle;
      for (size_t j = i; j < chain.size(); ++j) circle += chain[j] + " -> ";
      throw BoardFileError(
          path, 0, "base",
          chain.size() - i == 1
              ? "the board starts from itself"
              : "the boards start from each other in a circle: " + circle + canonical);
    }
  chain.push_back(canonical);
  return FromText(ReadBoardFileText(path), path, chain);
}

BoardDocument BoardDocument::FromText(std::string_view text, const std::string &source,
                                      std::vector<std::string> &chain) {
  toml::table table = ParseToml(text, source);
  toml::node *base_node = table.get("base");
  if (!base_node) {
    BoardDocument doc;
    doc.root_ = std::move(table);
    DropRemovedFunctions(doc.root_);
    doc.source_ = source;
    return doc;
  }
  unsigned line = base_node->source().begin.line;
  if (!base_node->is_string())
    throw BoardFileError(source, line, "base",
                         "must be a string: \"default\", \"empty\" or a path");
  std::string base = *base_node->value<std::string>();
  table.erase("base");
  if (chain.size() >= kMaxBaseDepth)
    throw BoardFileError(
        source, line, "base",
        fmt::format("boards start from each other more than {} deep", kMaxBaseDepth));
  BoardDocument doc;
  if (base == "default") {
    if (source == kDefaultBoardSource)
      throw BoardFileError(source, line, "base", "the board starts from itself");
    doc = Default();
  } else if (base == "empty") {
    // Nothing at all, as a file without a base, but said on purpose.
  } else {
    std::filesystem::path path(base);
    if (path.is_relative() && source.find('<') != 0)
      path = std::filesystem::path(source).parent_path() / path;
    try {
      doc = FromFile(path.string(), chain);
    } catch (const BoardFileError &e) {
      // A base that cannot be read is this file's error, at its base key; a name close to the
      // built-in board's is taken for a misspelling of it.
      if (e.line != 0 || e.file != path.string()) throw;
      std::string near;
      std::error_code missing;
      constexpr std::string_view kDefault = "default";
      bool default_in_other_case = std::equal(
          base.begin(), base.end(), kDefault.begin(), kDefault.end(),
          [](char a, char b) { return std::tolower(static_cast<unsigned char>(a)) == b; });
      if (!std::filesystem::exists(path, missing) &&
          (default_in_other_case || NearestName(base, {"default"})))
        near = "; did you mean \"default\" (the built-in board)?";
      throw BoardFileError(source, line, "base",
                           fmt::format("{}: {}{}", path.string(), e.message, near));
    }
  }
  Merge(doc.root_, std::move(table), "", doc.notes_);
  DropRemovedFunctions(doc.root_);
  doc.bases_.insert(doc.bases_.begin(), base);
  doc.source_ = source;
  return doc;
}

void BoardDocument::Assign(std::string_view assignment) {
  std::string origin = "--set " + std::string(assignment);
  size_t eq = assignment.find('=');
  if (eq == std::string_view::npos)
    throw BoardFileError(origin, 0, "", "is KEY=VALUE, as tokens.1=0 or i2c.input_a=[0x0A]");
  std::string_view key = assignment.substr(0, eq);
  while (!key.empty() && key.back() == ' ') key.remove_suffix(1);
  std::string_view value = assignment.substr(eq + 1);
  while (!value.empty() && value.front() == ' ') value.remove_prefix(1);
  if (!before_settings_) before_settings_ = root_;
  Set(key, value, origin);
  settings_.emplace_back(assignment);
}

namespace {

// Where a value of the resolved board came from: "file:line", or the --set that set it.
std::string OriginOf(const toml::node &node) {
  const toml::source_region &source = node.source();
  if (!source.path) return "(set)";
  if (source.path->rfind("--set ", 0) == 0) return *source.path;
  return fmt::format("{}:{}", *source.path, source.begin.line);
}

// A value as TOML writes it, in the form it was given (hex stays hex).
std::string ValueText(const toml::node &node) {
  toml::table holder;
  holder.insert("v", node);
  std::ostringstream text;
  text << toml::toml_formatter{holder};
  std::string out = text.str();
  if (out.rfind("v = ", 0) == 0) out.erase(0, 4);
  while (!out.empty() && out.back() == '\n') out.pop_back();
  return out;
}

// An element of an array of tables as a --set names it: a PCIe function by its address
// ("pcie.functions.\"43:00.1\""), the first function at that address; anything else, and a
// function at an address taken before it, by its index.
std::string ElementKey(const toml::array &array, size_t index, const std::string &key) {
  if (key == "pcie.functions") {
    const toml::table *f = array.get(index)->as_table();
    auto field = [&](const char *name) {
      return f && f->get(name) ? f->get(name)->value_or<int64_t>(-1) : 0;
    };
    int64_t bus = field("bus"), device = field("device"), function = field("function");
    if (bus >= 0 && bus <= 0xFF && device >= 0 && device <= 0x1F && function >= 0 &&
        function <= 7) {
      std::string address = fmt::format("{:02x}:{:02x}.{}", bus, device, function);
      if (ElementOf(array, address) == index) return fmt::format("{}.\"{}\"", key, address);
    }
  }
  return fmt::format("{}.{}", key, index);
}

void ListValues(const toml::node &node, const std::string &key,
                std::vector<std::pair<std::string, std::string>> &out) {
  if (const toml::table *table = node.as_table()) {
    for (const auto &[k, v] : *table) ListValues(v, Join(key, k.str()), out);
  } else if (const toml::array *array = node.as_array(); array && array->is_array_of_tables()) {
    for (size_t i = 0; i < array->size(); ++i)
      ListValues(*array->get(i), ElementKey(*array, i, key), out);
  } else {
    out.push_back({OriginOf(node), key + " = " + ValueText(node)});
  }
}

// The keys of plain tables that the board leaves at their defaults.
void ListDefaults(const SchemaTable &table, const std::string &path, const toml::table *have,
                  std::vector<std::pair<std::string, std::string>> &out) {
  for (const SchemaKey &key : table.keys) {
    std::string at = Join(path, key.name);
    const toml::node *node = have ? have->get(key.name) : nullptr;
    if (key.type == KeyType::kTable && key.table && !key.table->map_value)
      ListDefaults(*key.table, at, node ? node->as_table() : nullptr, out);
    else if (!node && !key.fallback.empty() && key.type != KeyType::kTables)
      out.push_back({"default", fmt::format("{} = {}", at, key.fallback)});
  }
}

}  // namespace

std::string BoardDocument::ResolvedToml() const {
  std::ostringstream text;
  text << toml::toml_formatter{root_};
  return fmt::format(
      "# {} as resolved by boardsim print-board --toml: its bases, overlays and settings are in\n"
      "# the tables below, so it starts from nothing.\nbase = \"empty\"\n\n{}\n",
      source_, text.str());
}

std::string BoardDocument::ShowOrigins() const {
  std::vector<std::pair<std::string, std::string>> lines;
  ListValues(root_, "", lines);
  ListDefaults(BoardSchema(), "", &root_, lines);
  size_t width = 0;
  for (const auto &[origin, line] : lines) width = std::max(width, origin.size());
  std::string out;
  for (const auto &[origin, line] : lines) out += fmt::format("{:<{}}  {}\n", origin, width, line);
  return out;
}

const SchemaKey *BoardKeyAt(std::string_view key, const std::string &origin) {
  return CheckKeyPath(SplitKey(key, origin), std::string(key), origin);
}

void BoardDocument::Set(std::string_view key, std::string_view value, const std::string &origin) {
  SetValue(key, value, origin);
  DropRemovedFunctions(root_);
}

void BoardDocument::SetValue(std::string_view key, std::string_view value,
                             const std::string &origin) {
  std::vector<std::string> parts = SplitKey(key, origin);
  // The table the key is in is read again by the next build, even when setting it fails halfway.
  tables_read_.changed.insert(parts.front());
  if (parts.front() == "base")
    throw BoardFileError(origin, 0, "base", "is read with the board file; give it there");
  CheckKeyPath(parts, std::string(key), origin);
  toml::table parsed = ParseValue(value, std::string(key), origin);
  toml::node &node = *parsed.get("v");
  toml::node *at = &root_;
  std::string path, schema_path;
  for (size_t i = 0; i < parts.size(); ++i) {
    const std::string &part = parts[i];
    bool last = i + 1 == parts.size();
    if (toml::array *array = at->as_array()) {
      std::optional<size_t> element = ElementOf(*array, part);
      if (!element)
        throw BoardFileError(origin, 0, std::string(key),
                             AddressOf(part)
                                 ? NoElement(path, *array, part)
                                 : fmt::format("{} has {} entries; \"{}\" is none of them", path,
                                               array->size(), part));
      size_t index = *element;
      path = fmt::format("{}[{}]", path, index);
      schema_path += "[]";
      if (last) {
        array->replace(array->begin() + static_cast<ptrdiff_t>(index), std::move(node));
        return;
      }
      at = array->get(index);
      continue;
    }
    toml::table *table = at->as_table();
    if (!table)
      throw BoardFileError(origin, 0, std::string(key),
                           fmt::format("{} is a value, not a table", path));
    if (last) {
      if (IsNumberKeyedTable(schema_path)) EraseSameNumber(*table, part);
      table->insert_or_assign(part, std::move(node));
      return;
    }
    toml::node *child = table->get(part);
    if (!child) child = &table->insert_or_assign(part, toml::table{}).first->second;
    path = Join(path, part);
    schema_path = Join(schema_path, part);
    at = child;
  }
}

BoardConfig BoardDocument::Build() const {
  BoardConfig config;
  try {
    config = BuildBoardConfig(root_, source_, &tables_read_);
  } catch (const BoardFileError &e) {
    BlameSetting(e);
    throw;
  }
  config.bases = bases_;
  config.settings = settings_;
  return config;
}

// An error the file's own lines are named in (a function described twice, say) may have been
// caused by a --set: the settings are applied again one by one on the board as the files left
// it, and the first after which the board fails is named as the cause.
void BoardDocument::BlameSetting(const BoardFileError &e) const {
  if (!before_settings_ || e.file.rfind("--set ", 0) == 0) return;
  try {
    BuildBoardConfig(*before_settings_, source_);
  } catch (const BoardFileError &) {
    return;  // the files fail on their own
  }
  BoardDocument replay = *this;
  replay.root_ = *before_settings_;
  replay.before_settings_.reset();
  replay.settings_.clear();
  for (const std::string &setting : settings_) {
    replay.Assign(setting);
    try {
      BuildBoardConfig(replay.root_, source_);
    } catch (const BoardFileError &) {
      std::string where = e.line ? fmt::format(" (with {}:{})", e.file, e.line) : "";
      throw BoardFileError("--set " + setting, 0, e.key, e.message + where);
    }
  }
}

}  // namespace sim
