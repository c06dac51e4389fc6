/*
 * Reads TOML tables section by section and turns a bad value into a BoardFileError that names the
 * file, the key and, where there is one, the line. A getter fetches its value through Node, which
 * records the key in read_, then checks it and returns it, or a fallback or empty result when the
 * key is absent; limits and allowed names come from the schema. Table and Tables open child
 * sections whose paths extend the parent's, so messages show the full key. RejectUnknownKeys
 * refuses whatever read_ does not hold, so it must run after the parser has read everything it
 * knows.
 */
#include "sim/boardfile/board_toml.h"

#include <fmt/format.h>

#include <algorithm>
#include <stdexcept>

namespace sim {

namespace {

// Zero means "none", giving "a.toml", "a.toml:12" or "a.toml:12:5"; a column without a line is
// dropped.
std::string Place(const std::string &file, unsigned line, unsigned column) {
  if (line == 0) return file;
  if (column == 0) return fmt::format("{}:{}", file, line);
  return fmt::format("{}:{}:{}", file, line, column);
}

// Values set on the command line carry the option as their source and have no lines.
bool FromCommandLine(const std::string &file) {
  return file.rfind("--", 0) == 0;
}

// 99 is above every base in use, so the caller's single test d >= base refuses non-digits as well
// as digits too large for the base.
unsigned DigitValue(char c) {
  if (c >= '0' && c <= '9') return static_cast<unsigned>(c - '0');
  if (c >= 'a' && c <= 'f') return static_cast<unsigned>(c - 'a' + 10);
  if (c >= 'A' && c <= 'F') return static_cast<unsigned>(c - 'A' + 10);
  return 99;
}

}  // namespace

std::string UnknownNameMessage(const std::string &name, const std::vector<std::string> &choices) {
  std::string all;
  for (const auto &c : choices) all += (all.empty() ? "\"" : ", \"") + c + "\"";
  if (auto near = NearestName(name, choices))
    return fmt::format("unknown name \"{}\"; did you mean \"{}\"? (one of {})", name, *near, all);
  return fmt::format("unknown name \"{}\" (one of {})", name, all);
}

// what() carries the joined text, while the fields keep its parts for callers that lay them out
// differently. An empty key is left out together with its colon.
BoardFileError::BoardFileError(const std::string &file_in, unsigned line_in,
                               const std::string &key_in, const std::string &message_in,
                               unsigned column_in)
    : std::runtime_error(
          key_in.empty()
              ? fmt::format("{}: {}", Place(file_in, line_in, column_in), message_in)
              : fmt::format("{}: {}: {}", Place(file_in, line_in, column_in), key_in, message_in)),
      file(file_in),
      line(line_in),
      column(column_in),
      key(key_in),
      message(message_in) {}

TomlSection::TomlSection(const toml::table &table, std::string path, std::string file,
                         const SchemaTable &schema)
    : table_(table), path_(std::move(path)), file_(std::move(file)), schema_(schema) {}

// The key is recorded even when absent, which does no harm because RejectUnknownKeys walks only
// the keys present. Has, IsTable, IsArray, IsInteger and LineOf bypass this, so testing a key does
// not count as reading it.
const toml::node *TomlSection::Node(const std::string &key) const {
  read_.insert(key);
  return table_.get(key);
}

// In a table keyed by number or name, every key shares the one map_value entry. A key the schema
// lacks is a mismatch between parser and schema, not a mistake in the board file, hence
// logic_error instead of BoardFileError.
const SchemaKey &TomlSection::SchemaKeyOf(const std::string &key) const {
  if (schema_.map_value) return *schema_.map_value;
  if (const SchemaKey *schema_key = FindKey(schema_, key)) return *schema_key;
  throw std::logic_error(
      fmt::format("{} is read but the board-file schema does not describe it", Full(key)));
}

void TomlSection::FailAt(const toml::node &node, const std::string &key,
                         const std::string &message) const {
  // The node's own source comes first because a merged board can hold values from several files;
  // file_ serves only when the node records none.
  std::string file = node.source().path ? *node.source().path : file_;
  unsigned line = FromCommandLine(file) ? 0 : node.source().begin.line;
  throw BoardFileError(file, line, Full(key), message);
}

void TomlSection::Fail(const std::string &key, const std::string &message) const {
  const toml::node *n = table_.get(key);
  // A missing key has no position, so the error points at the table that should hold it.
  FailAt(n ? *n : table_, key, message);
}

unsigned TomlSection::LineOf(const std::string &key) const {
  const toml::node *n = table_.get(key);
  return n ? n->source().begin.line : 0;
}

bool TomlSection::Has(const std::string &key) const {
  return table_.contains(key);
}

bool TomlSection::IsTable(const std::string &key) const {
  const toml::node *n = table_.get(key);
  return n && n->is_table();
}

bool TomlSection::IsArray(const std::string &key) const {
  const toml::node *n = table_.get(key);
  return n && n->is_array();
}

bool TomlSection::IsInteger(const std::string &key) const {
  const toml::node *n = table_.get(key);
  return n && n->is_integer();
}

// On failure the result is 0 with *ok false, so callers must test ok: "0" also returns 0. Signs,
// blanks and upper-case prefixes such as "0X" are refused.
uint64_t ParseNumberText(const std::string &text, bool *ok) {
  *ok = false;
  unsigned base = 10;
  size_t at = 0;
  if (text.size() > 2 && text[0] == '0' && (text[1] == 'x' || text[1] == 'o' || text[1] == 'b')) {
    base = text[1] == 'x' ? 16 : text[1] == 'o' ? 8 : 2;
    at = 2;
  }
  // Only empty text ends here, since a prefix is taken only when something follows it.
  if (at == text.size()) return 0;
  uint64_t value = 0;
  bool digit_before = false;
  for (; at < text.size(); ++at) {
    char c = text[at];
    if (c == '_') {
      // Underscores only between digits, as TOML has them.
      if (!digit_before || at + 1 == text.size() || DigitValue(text[at + 1]) >= base) return 0;
      // Clearing the flag refuses a second underscore: "1_000" is 1000, while "1__0", "_1" and
      // "0x_1" fail.
      digit_before = false;
      continue;
    }
    unsigned d = DigitValue(c);
    if (d >= base) return 0;
    // Tests for overflow before multiplying. In base 10 with value 1844674407370955161, a next
    // digit of 5 gives exactly UINT64_MAX and passes; a 6 is refused.
    if (value > (UINT64_MAX - d) / base) return 0;
    value = value * base + d;
    digit_before = true;
  }
  *ok = true;
  return value;
}

uint64_t TomlSection::Integer(const std::string &key, uint64_t fallback, uint64_t max) {
  const SchemaKey &schema_key = SchemaKeyOf(key);
  const toml::node *n = Node(key);
  // The fallback is returned as it is, without a range check.
  if (!n) return fallback;
  uint64_t v = 0;
  // TOML integers are signed 64-bit, so a number above INT64_MAX can only be given as text.
  if (const auto *i = n->as_integer()) {
    if (i->get() < 0) Fail(key, "must not be negative");
    v = static_cast<uint64_t>(i->get());
  } else if (const auto *s = n->as_string()) {
    bool ok = false;
    v = ParseNumberText(s->get(), &ok);
    if (!ok) Fail(key, fmt::format("\"{}\" is not a number", s->get()));
  } else {
    Fail(key, "must be an integer");
  }
  // A caller can narrow the schema's limit but not widen it.
  max = std::min(max, schema_key.max);
  if (v > max || v < schema_key.min) {
    auto number = [&](uint64_t n) {
      return max <= 64 ? std::to_string(n) : fmt::format("0x{:X}", n);
    };
    // With a minimum of 0 only the upper end can be broken, so the message names that end alone.
    if (schema_key.min == 0) Fail(key, "must be at most " + number(max));
    Fail(key, fmt::format("must be from {} to {}", number(schema_key.min), number(max)));
  }
  return v;
}

uint64_t TomlSection::RequiredInteger(const std::string &key) {
  // Keeps the parser and the documentation in step: a key read as required must also be described
  // as required.
  if (!SchemaKeyOf(key).required)
    throw std::logic_error(fmt::format("{} is read as required but not described so", Full(key)));
  if (!Has(key)) Fail(key, "is required");
  // The key is present by now, so the fallback 0 is never returned.
  return Integer(key, 0);
}

bool TomlSection::Bool(const std::string &key, bool fallback) {
  const toml::node *n = Node(key);
  if (!n) return fallback;
  if (!n->is_boolean()) Fail(key, "must be true or false");
  return *n->value<bool>();
}

std::string TomlSection::String(const std::string &key, const std::string &fallback) {
  const toml::node *n = Node(key);
  if (!n) return fallback;
  if (!n->is_string()) Fail(key, "must be a string");
  return *n->value<std::string>();
}

std::string TomlSection::Choice(const std::string &key, const std::string &fallback) {
  const SchemaKey &schema_key = SchemaKeyOf(key);
  // The fallback goes through the same check as a written value, so it must itself be one of the
  // choices.
  std::string text = String(key, fallback);
  std::vector<std::string> choices = schema_key.choices();
  if (std::find(choices.begin(), choices.end(), text) != choices.end()) return text;
  Fail(key, UnknownNameMessage(text, choices));
}

std::vector<std::string> TomlSection::Names(const std::string &key,
                                            const std::vector<std::string> &fallback) {
  const SchemaKey &schema_key = SchemaKeyOf(key);
  const toml::node *n = Node(key);
  if (!n) return fallback;
  const toml::array *a = n->as_array();
  if (!a) Fail(key, "must be an array of names");
  std::vector<std::string> choices = schema_key.choices();
  std::vector<std::string> out;
  // Order and duplicates are kept as the file has them.
  for (const auto &e : *a) {
    if (!e.is_string()) Fail(key, "must be an array of names");
    std::string name = *e.value<std::string>();
    if (std::find(choices.begin(), choices.end(), name) == choices.end())
      Fail(key, UnknownNameMessage(name, choices));
    out.push_back(name);
  }
  return out;
}

std::vector<uint8_t> TomlSection::Bytes(const std::string &key) {
  const SchemaKey &schema_key = SchemaKeyOf(key);
  const toml::node *n = Node(key);
  // An absent key and an empty value both give no bytes; a caller that must tell them apart has to
  // ask Has.
  if (!n) return {};
  std::vector<uint8_t> out;
  if (const auto *text = n->as_string()) {
    // Hex text, blanks allowed between bytes: "66 55 44 FE".
    std::string digits;
    for (char c : text->get())
      if (!isspace(static_cast<unsigned char>(c))) digits += c;
    // A byte array is hex digits two by two ("0A 0B"), or an array of numbers ([0x0A, 0x0B]).
    constexpr const char *kForms =
        "write bytes as hex text, \"0A 0B\", or as an array, [0x0A, 0x0B]";
    if (digits.size() % 2)
      Fail(key, fmt::format("hex text must have an even number of digits; {}", kForms));
    for (size_t i = 0; i < digits.size(); i += 2) {
      bool ok = false;
      // The prefix makes each pair hex: "0A" becomes "0x0A", which is 10. An underscore in either
      // place fails, having no digit on one side.
      uint64_t b = ParseNumberText("0x" + digits.substr(i, 2), &ok);
      if (!ok) Fail(key, fmt::format("\"{}\" is not hex text; {}", text->get(), kForms));
      out.push_back(static_cast<uint8_t>(b));
    }
  } else if (const toml::array *a = n->as_array()) {
    for (const auto &e : *a) {
      auto v = e.as_integer();
      // Elements must be TOML integers; number text, which Integer accepts, is refused here.
      if (!v || v->get() < 0 || v->get() > 255) Fail(key, "bytes must be integers from 0 to 255");
      out.push_back(static_cast<uint8_t>(v->get()));
    }
  } else {
    Fail(key, "must be an array of bytes or a hex string");
  }
  // For bytes the schema's max limits the count, not the value of each byte.
  if (out.size() > schema_key.max)
    Fail(key, fmt::format("holds {} bytes, at most {} fit", out.size(), schema_key.max));
  return out;
}

TomlSection TomlSection::Table(const std::string &key) {
  // Stands in for an absent table, so a parser can read it like any other and get its fallbacks;
  // static, so it outlives the returned section.
  static const toml::table empty;
  const SchemaTable &schema = *SchemaKeyOf(key).table;
  const toml::node *n = Node(key);
  if (!n) return TomlSection(empty, Full(key), file_, schema);
  const toml::table *t = n->as_table();
  if (!t) Fail(key, "must be a table");
  return TomlSection(*t, Full(key), file_, schema);
}

std::vector<TomlSection> TomlSection::Tables(const std::string &key) {
  const SchemaTable &schema = *SchemaKeyOf(key).table;
  const toml::node *n = Node(key);
  std::vector<TomlSection> out;
  if (!n) return out;
  const toml::array *a = n->as_array();
  if (!a) Fail(key, "must be an array of tables");
  size_t i = 0;
  for (const auto &e : *a) {
    const toml::table *t = e.as_table();
    if (!t) Fail(key, "must be an array of tables");
    // The index is zero-based and becomes part of the path, so the fourth element reads
    // "pcie.functions[3]" in messages.
    out.emplace_back(*t, fmt::format("{}[{}]", Full(key), i++), file_, schema);
  }
  return out;
}

// Marks every key as read, so RejectUnknownKeys finds nothing afterwards; the caller takes over
// checking the names.
std::vector<std::string> TomlSection::Keys() const {
  std::vector<std::string> out;
  for (const auto &[k, v] : table_) {
    out.emplace_back(k.str());
    read_.insert(std::string(k.str()));
  }
  return out;
}

std::vector<std::pair<uint64_t, std::string>> TomlSection::NumberKeys(
    const std::string &what) const {
  uint64_t max = schema_.map_key ? schema_.map_key->max : UINT64_MAX;
  // In the order the file gives them, so that a second name for a number is the one refused.
  std::vector<std::pair<unsigned, std::string>> keys;
  for (const auto &key : Keys()) keys.emplace_back(LineOf(key), key);
  // Stable, so keys on the same line keep the order Keys gave them.
  std::stable_sort(keys.begin(), keys.end(),
                   [](const auto &a, const auto &b) { return a.first < b.first; });
  std::vector<std::pair<uint64_t, std::string>> out;
  for (const auto &[line, key] : keys) {
    bool ok = false;
    uint64_t number = ParseNumberText(key, &ok);
    if (!ok) Fail(key, fmt::format("{} are integers, as 12 or 0x1C", what));
    if (number > max) Fail(key, fmt::format("{} go up to 0x{:X}", what, max));
    // Compares values, not spellings: "16" followed by "0x10" is refused at the second, with the
    // first one's line in the message.
    for (const auto &[other, other_key] : out)
      if (other == number)
        Fail(key, fmt::format("names the same number as \"{}\" (line {})", other_key,
                              LineOf(other_key)));
    // The original spelling goes along with the number because lookups in the table need the key
    // as written.
    out.emplace_back(number, key);
  }
  return out;
}

void TomlSection::RejectUnknownKeys() const {
  // FailAt throws, so only the first unread key is reported.
  for (const auto &[k, v] : table_) {
    std::string key(k.str());
    if (read_.count(key)) continue;
    bool top = path_.empty();
    // TOML puts a key written after a table header into that table.
    if (key == "base" && !top)
      FailAt(v, key,
             "base is the board file's own key: it must come before the first table ([...])");
    std::vector<std::string> names = KeyNames(schema_);
    if (auto near = NearestName(key, names))
      FailAt(v, key, fmt::format("unknown {}; did you mean \"{}\"?", top ? "table" : "key", *near));
    std::string all;
    for (const auto &name : names) all += (all.empty() ? "" : ", ") + name;
    FailAt(v, key,
           top ? fmt::format("unknown table; the tables are {}", all)
               : fmt::format("unknown key; [{}] has {}", path_, all));
  }
}

}  // namespace sim
