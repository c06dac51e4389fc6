#include "sim/boardfile/board_toml.h"

#include <fmt/format.h>

namespace sim {

BoardFileError::BoardFileError(const std::string &file_in, unsigned line_in, const std::string &key_in,
                               const std::string &message)
    : std::runtime_error(fmt::format("{}:{}: {}: {}", file_in, line_in, key_in, message)),
      file(file_in),
      line(line_in),
      key(key_in) {}

TomlSection::TomlSection(const toml::table &table, std::string path, std::string file)
    : table_(table), path_(std::move(path)), file_(std::move(file)) {}

const toml::node *TomlSection::Node(const std::string &key) const {
  read_.insert(key);
  return table_.get(key);
}

unsigned TomlSection::LineOf(const std::string &key) const {
  if (const toml::node *n = table_.get(key)) return n->source().begin.line;
  return table_.source().begin.line;
}

void TomlSection::Fail(const std::string &key, const std::string &message) const {
  throw BoardFileError(file_, LineOf(key), Full(key), message);
}

bool TomlSection::Has(const std::string &key) const { return table_.contains(key); }

uint64_t ParseNumberText(const std::string &text, bool *ok) {
  *ok = false;
  if (text.empty()) return 0;
  size_t used = 0;
  uint64_t v = 0;
  try {
    v = std::stoull(text, &used, 0);
  } catch (...) {
    return 0;
  }
  *ok = used == text.size();
  return v;
}

uint64_t TomlSection::Integer(const std::string &key, uint64_t fallback, uint64_t max) {
  const toml::node *n = Node(key);
  if (!n) return fallback;
  uint64_t v = 0;
  if (auto i = n->value<int64_t>(); i && n->is_integer()) {
    if (*i < 0) Fail(key, "must not be negative");
    v = static_cast<uint64_t>(*i);
  } else if (auto s = n->value<std::string>()) {
    bool ok = false;
    v = ParseNumberText(*s, &ok);
    if (!ok) Fail(key, fmt::format("\"{}\" is not a number", *s));
  } else {
    Fail(key, "must be an integer");
  }
  if (v > max) Fail(key, fmt::format("must be at most 0x{:X}", max));
  return v;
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

std::vector<std::string> TomlSection::Strings(const std::string &key, const std::vector<std::string> &fallback) {
  const toml::node *n = Node(key);
  if (!n) return fallback;
  const toml::array *a = n->as_array();
  if (!a) Fail(key, "must be an array of strings");
  std::vector<std::string> out;
  for (const auto &e : *a) {
    if (!e.is_string()) Fail(key, "must be an array of strings");
    out.push_back(*e.value<std::string>());
  }
  return out;
}

std::vector<uint8_t> TomlSection::Bytes(const std::string &key) {
  const toml::node *n = Node(key);
  if (!n) return {};
  std::vector<uint8_t> out;
  if (auto s = n->value<std::string>()) {
    // Hex text, blanks allowed between bytes: "66 55 44 FE".
    std::string digits;
    for (char c : *s)
      if (!isspace(static_cast<unsigned char>(c))) digits += c;
    if (digits.size() % 2) Fail(key, "hex text must have an even number of digits");
    for (size_t i = 0; i < digits.size(); i += 2) {
      bool ok = false;
      uint64_t b = ParseNumberText("0x" + digits.substr(i, 2), &ok);
      if (!ok) Fail(key, "is not hex text");
      out.push_back(static_cast<uint8_t>(b));
    }
    return out;
  }
  const toml::array *a = n->as_array();
  if (!a) Fail(key, "must be an array of bytes or a hex string");
  for (const auto &e : *a) {
    auto v = e.value<int64_t>();
    if (!v || *v < 0 || *v > 255) Fail(key, "bytes must be integers from 0 to 255");
    out.push_back(static_cast<uint8_t>(*v));
  }
  return out;
}

TomlSection TomlSection::Table(const std::string &key) {
  static const toml::table empty;
  const toml::node *n = Node(key);
  if (!n) return TomlSection(empty, Full(key), file_);
  const toml::table *t = n->as_table();
  if (!t) Fail(key, "must be a table");
  return TomlSection(*t, Full(key), file_);
}

std::vector<TomlSection> TomlSection::Tables(const std::string &key) {
  const toml::node *n = Node(key);
  std::vector<TomlSection> out;
  if (!n) return out;
  const toml::array *a = n->as_array();
  if (!a) Fail(key, "must be an array of tables");
  size_t i = 0;
  for (const auto &e : *a) {
    const toml::table *t = e.as_table();
    if (!t) Fail(key, "must be an array of tables");
    out.emplace_back(*t, fmt::format("{}[{}]", Full(key), i++), file_);
  }
  return out;
}

std::vector<std::string> TomlSection::Keys() const {
  std::vector<std::string> out;
  for (const auto &[k, v] : table_) {
    out.emplace_back(k.str());
    read_.insert(std::string(k.str()));
  }
  return out;
}

void TomlSection::RejectUnknownKeys() const {
  for (const auto &[k, v] : table_) {
    std::string key(k.str());
    if (!read_.count(key))
      throw BoardFileError(file_, v.source().begin.line, Full(key), "unknown key");
  }
}

}  // namespace sim
