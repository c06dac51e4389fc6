// Board-file tables of the configuration tokens ([tokens]) and the Setup variable ([setup]).
#include "sim/boardfile/tokens_setup_tables.h"

#include <fmt/format.h>

#include "sim/pcd/token_table.h"

namespace sim {

namespace {

// Joins the known token numbers with ", " for the schema's range text and for the error about an
// unknown token.
std::string TokenNumbers() {
  std::string out;
  // The separator is chosen while out still holds only the earlier numbers, so the first gets
  // none: 501 then 584 gives "501, 584".
  for (const auto &t : KnownTokens()) out += (out.empty() ? "" : ", ") + std::to_string(t.number);
  return out;
}

// Lists each known token as a Markdown row, turning its byte width into bits, so 4 bytes show as
// 32. A token without a written_by is shown as set by the board file.
std::string TokenTable() {
  std::string out = "| token | name | width | written by | holds |\n|---|---|---|---|---|\n";
  for (const auto &t : KnownTokens())
    out += fmt::format("| {} | {} | {} bits | {} | {} |\n", t.number, t.name, t.bytes * 8,
                       t.written_by ? t.written_by : "outside the modules: the board file",
                       t.meaning);
  return out;
}

}  // namespace

const SchemaTable &TokensTableSchema() {
  static const std::string meaning =
      "Configuration tokens as the platform has them before the modules run, by number. A "
      "token that a module writes keeps the board's value only until then; the report lists "
      "every value the modules overwrote. Tokens 584 and 585 hold addresses of firmware memory, "
      "which a board file cannot name: only 0 may be given.\n\n" +
      TokenTable();
  static const std::string numbers = TokenNumbers();
  // There are no fixed keys, since every key is a token number. The value's limit differs by
  // token, so the schema gives it only in words and ParseTokensTable works out the number.
  static const SchemaTable table{
      .path = "tokens",
      .title = "configuration tokens",
      .meaning = meaning,
      .keys = {},
      .map_key = SchemaKey{.name = "<token>",
                           .type = KeyType::kInteger,
                           .meaning = "the token's number",
                           .max = 0xFFFFFFFF,
                           .range = numbers},
      .map_value = SchemaKey{.name = "(value)",
                             .type = KeyType::kInteger,
                             .meaning = "the token's value before the modules run",
                             .range = "as wide as the token"},
  };
  return table;
}

void ParseTokensTable(TomlSection &s, BoardConfig &c) {
  for (const auto &[number, key] : s.NumberKeys("token numbers")) {
    const TokenInfo *token = FindToken(static_cast<uint32_t>(number));
    // The lines below dereference token, so they depend on Fail not returning.
    if (!token)
      s.Fail(key, fmt::format("there is no token {}; the tokens are {}", number, TokenNumbers()));
    // Zero passes this check and is then stored like any other value.
    if (token->address && s.Integer(key, 0) != 0)
      s.Fail(key, fmt::format("token {} holds an address of firmware memory; a board file can only "
                              "give 0",
                              number));
    // The largest value that fits the token: 1 byte gives 255, 2 bytes give 65535. Eight bytes are
    // handled apart because shifting a 64-bit value by 64 is undefined.
    uint64_t max = token->bytes == 8 ? UINT64_MAX : (1ull << (8 * token->bytes)) - 1;
    uint64_t value = s.Integer(key, 0, max);
    // The Boot constructor presets these values in its token store before any module runs. A token
    // the file leaves out gets no entry from this loop.
    c.tokens[token->number] = value;
  }
}

const SchemaTable &SetupTableSchema() {
  static const SchemaTable table{
      .path = "setup",
      .title = "the Setup variable",
      .meaning = "The variable the PEI module reads byte 4062 of.",
      .keys = {
          {.name = "present",
           .type = KeyType::kBool,
           .meaning = "the variable exists",
           .fallback = "true"},
          {.name = "size",
           .type = KeyType::kInteger,
           .meaning = "its size in bytes; the module's read of more than 4092 bytes fails",
           .fallback = "4092",
           .max = 1u << 20},
          {.name = "byte_4062",
           .type = KeyType::kInteger,
           .meaning = "byte 4062; not 0 makes the PEI module set token 501 to 0xFF",
           .fallback = "0",
           .max = 0xFF},
      }};
  return table;
}

// With present false, Boot::PowerOn creates no variable, and the size and the byte have no effect.
void ParseSetupTable(TomlSection &s, BoardConfig &c) {
  c.setup.present = s.Bool("present", c.setup.present);
  // Byte 4062 exists only from a size of 4063 up. At 4062 the last offset is 4061, and PowerOn
  // leaves the option byte out; all other bytes start as zero.
  c.setup.size = s.Integer("size", c.setup.size);
  c.setup.option_byte = static_cast<uint8_t>(s.Integer("byte_4062", c.setup.option_byte));
}

}  // namespace sim
