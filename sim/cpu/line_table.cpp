/*
 * Loads a JSON line table into vectors of files, functions and address ranges, and answers which
 * source line an address belongs to. The lists are read in that order because functions refer to
 * files by index, and ranges refer to both, so each index is checked against the length of a list
 * already filled. The ranges must arrive sorted and without overlap, which is what lets the lookup
 * use a binary search. Any failed check throws, so a caller gets a complete table or none.
 */
#include "sim/cpu/line_table.h"

#include <fmt/format.h>

#include <algorithm>
#include <nlohmann/json.hpp>
#include <stdexcept>

#include "sim/io/json_file.h"

namespace sim::cpu {

namespace {

using nlohmann::json;

// Far above what an image of 20 KiB of code holds.
constexpr size_t kMaxTableEntries = 1u << 20;
constexpr size_t kMaxTableText = 4096;
// Like kMaxLine below, this fits in 32 bits, so the casts to uint32_t after TableNumber lose
// nothing.
constexpr uint32_t kMaxRva = 16u << 20;
constexpr uint32_t kMaxLine = 10'000'000;

// Negative numbers, fractions, strings and the null of a missing key all fail the type test; max
// itself is allowed.
uint64_t TableNumber(const json &value, uint64_t max, const char *what) {
  if (!value.is_number_unsigned() || value.get<uint64_t>() > max)
    throw std::runtime_error(fmt::format("{} is not a number from 0 to {}", what, max));
  return value.get<uint64_t>();
}

// -1 stands for no entry and becomes nullopt. With a count of 3, the indexes 0 to 2 pass and 3
// throws.
std::optional<size_t> TableIndex(const json &value, size_t count, const char *what) {
  if (value.is_number_integer() && value.get<int64_t>() == -1) return std::nullopt;
  return static_cast<size_t>(TableNumber(value, count == 0 ? 0 : count - 1, what));
}

std::string TableText(const json &value, const char *what) {
  if (!value.is_string() || value.get<std::string>().size() > kMaxTableText)
    throw std::runtime_error(
        fmt::format("{} is not a text of at most {} bytes", what, kMaxTableText));
  return value.get<std::string>();
}

// Returns a reference into table, which must outlive the loop over it. The contains test has to
// come first: operator[] on a const json must not be given a missing key.
const json &TableList(const json &table, const char *key) {
  if (!table.contains(key) || !table[key].is_array() || table[key].size() > kMaxTableEntries)
    throw std::runtime_error(
        fmt::format("\"{}\" is not a list of at most {} entries", key, kMaxTableEntries));
  return table[key];
}

}  // namespace

LineTable LineTable::FromFile(const std::string &path, const std::string &image_sha256) {
  json table = ReadJsonFile(path, "a line table");
  LineTable out;
  try {
    // A missing key yields null, which differs from 1, so it is refused like a wrong format.
    if (!table.is_object() || table.value("format", json()) != 1)
      throw std::runtime_error("is not a line table of format 1");
    if (table.value("image_sha256", json()) != image_sha256)
      throw std::runtime_error(
          "was made for another build of the image (make images writes the two together)");
    for (const auto &file : TableList(table, "files"))
      out.files_.push_back(TableText(file, "a file"));
    for (const auto &f : TableList(table, "functions")) {
      if (!f.is_object()) throw std::runtime_error("a function is not an object");
      out.functions_.push_back(
          {TableText(f.value("name", json()), "a function's name"),
           static_cast<uint32_t>(TableNumber(f.value("rva", json()), kMaxRva, "a function's rva")),
           TableIndex(f.value("file", json()), out.files_.size(), "a file index"),
           static_cast<uint32_t>(
               TableNumber(f.value("line", json()), kMaxLine, "a function's line"))});
    }
    // Ranges exclude their end, so neighbours may touch: after 0x10..0x20 a range may begin at
    // 0x20 but not at 0x1F.
    uint32_t last_end = 0;
    for (const auto &r : TableList(table, "ranges")) {
      if (!r.is_array() || r.size() != 5) throw std::runtime_error("a range is not 5 numbers");
      auto begin = static_cast<uint32_t>(TableNumber(r[0], kMaxRva, "a range's start"));
      auto end = static_cast<uint32_t>(TableNumber(r[1], kMaxRva, "a range's end"));
      if (end <= begin || begin < last_end)
        throw std::runtime_error(fmt::format(
            "the range 0x{:X}..0x{:X} is empty or not after the one before", begin, end));
      std::optional<size_t> file = TableIndex(r[2], out.files_.size(), "a range's file");
      if (!file) throw std::runtime_error("a range has no file");
      out.ranges_.push_back(
          {begin, end,
           Place{*file, static_cast<uint32_t>(TableNumber(r[3], kMaxLine, "a range's line")),
                 TableIndex(r[4], out.functions_.size(), "a range's function")}});
      last_end = end;
    }
  } catch (const json::exception &e) {
    // The JSON library's exceptions do not derive from std::runtime_error, hence a handler of
    // their own.
    throw std::runtime_error(fmt::format("{}: {}", path, e.what()));
  } catch (const std::runtime_error &e) {
    throw std::runtime_error(fmt::format("{}: {}", path, e.what()));
  }
  return out;
}

std::optional<LineTable::Place> LineTable::At(uint32_t rva) const {
  // Finds the first range that begins after rva; the one before it is the only one that can hold
  // rva.
  auto it = std::upper_bound(ranges_.begin(), ranges_.end(), rva,
                             [](uint32_t v, const Range &r) { return v < r.begin; });
  if (it == ranges_.begin()) return std::nullopt;
  --it;
  // Catches gaps: with 0x10..0x20 and 0x30..0x40, rva 0x25 steps back to the first range and lies
  // past its end.
  if (rva >= it->end) return std::nullopt;
  return it->place;
}

}  // namespace sim::cpu
