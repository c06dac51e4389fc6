#include "sweep.h"

#include <fmt/format.h>

#include <cstdio>
#include <map>

#include "sim/boot/boot.h"

namespace boardsim {

namespace {

// What one value of the input led to, in the terms a firmware engineer compares boards by.
nlohmann::json Outcome(const nlohmann::json &report) {
  const auto &boots = report["boots"];
  const auto &last = boots.back();
  const auto &tokens = last.value("tokens", nlohmann::json::object());
  std::vector<unsigned> questions;
  for (const auto &q : last.value("setup_control", nlohmann::json::object()).value("suppressed", nlohmann::json::array()))
    questions.push_back(q["question"]);
  size_t records = last.value("smbios", nlohmann::json::object()).value("structures", nlohmann::json::array()).size();
  // MAC addresses reported by the board-hook protocol: the count bytes of both lists, as far as
  // the operation wrote them.
  const auto &macs = last.value("macs", nlohmann::json::object());
  unsigned mac_count = macs.value("first_list", nlohmann::json::object()).value("count", 0u);
  if (!macs.value("second_list", nlohmann::json::object()).value("written", nlohmann::json::array()).empty())
    mac_count += macs["second_list"].value("count", 0u);
  return {{"token_4", tokens.value("4", 0)},     {"token_446", tokens.value("446", 0)},
          {"token_447", tokens.value("447", 0)}, {"token_442", tokens.value("442", 0)},
          {"token_443", tokens.value("443", 0)}, {"boots", boots.size()},
          {"ended_by", last["end"]["kind"]},     {"smbios_records", records},
          {"macs", mac_count},
          {"suppressed", questions}};
}

void Progress(unsigned done, unsigned total) {
  const unsigned width = 40;
  unsigned filled = done * width / total;
  std::fprintf(stderr, "\r  sweeping [%s%s] %3u/%u", std::string(filled, '#').c_str(),
               std::string(width - filled, '.').c_str(), done, total);
  if (done == total) std::fputc('\n', stderr);
  std::fflush(stderr);
}

}  // namespace

nlohmann::json SweepBoardInput(const sim::BoardConfig &board, const std::string &input, bool progress,
                               const sim::ImageRunnerFactory &images) {
  nlohmann::json rows = nlohmann::json::array();
  for (unsigned value = 0; value < 256; ++value) {
    sim::BoardConfig config = board;
    (input == "a" ? config.i2c.input_a : config.i2c.input_b) = {static_cast<uint8_t>(value)};
    nlohmann::json outcome = Outcome(sim::RunBoard(config, {.trace = false, .images = images}).report);
    outcome["value"] = value;
    rows.push_back(outcome);
    if (progress) Progress(value + 1, 256);
  }
  return {{"board", board.name}, {"input", input}, {"rows", rows}};
}

// Values with the same outcome share a row, so 256 boots read as a handful of board variants.
std::string RenderSweep(const nlohmann::json &sweep) {
  std::map<std::string, std::vector<unsigned>> values_of;
  std::vector<std::pair<std::string, nlohmann::json>> outcomes;  // in order of their first value
  for (auto row : sweep["rows"]) {
    unsigned value = row["value"];
    row.erase("value");
    std::string key = row.dump();
    if (values_of[key].empty()) outcomes.emplace_back(key, row);
    values_of[key].push_back(value);
  }
  std::string out = fmt::format("sweep of board input byte {} on {}: 256 values, {} outcomes\n\n",
                                sweep["input"] == "a" ? "A (0x39)" : "B (0x3A)",
                                sweep["board"].get<std::string>(), outcomes.size());
  out += fmt::format("  {:>4} {:>4} {:>4} {:>4} {:>4}  {:>5}  {:<9}  {:>6}  {:>4}  {:<34}  {}\n", "t4", "t446", "t447",
                     "t442", "t443", "boots", "ended by", "SMBIOS", "MACs", "suppressed questions", "values");
  for (const auto &[key, o] : outcomes) {
    const auto &values = values_of[key];
    std::string questions;
    for (const auto &q : o["suppressed"]) questions += (questions.empty() ? "" : " ") + std::to_string(q.get<unsigned>());
    std::string list;
    for (size_t i = 0; i < values.size() && i < 8; ++i) list += fmt::format("{}{:02X}", i ? " " : "", values[i]);
    if (values.size() > 8) list += fmt::format(" ... ({} values)", values.size());
    out += fmt::format("  {:>4} {:>4} {:>4} {:>4} {:>4}  {:>5}  {:<9}  {:>6}  {:>4}  {:<34}  {}\n", o["token_4"].get<unsigned>(),
                       o["token_446"].get<unsigned>(), o["token_447"].get<unsigned>(), o["token_442"].get<unsigned>(),
                       o["token_443"].get<unsigned>(), o["boots"].get<unsigned>(), o["ended_by"].get<std::string>(),
                       o["smbios_records"].get<unsigned>(), o["macs"].get<unsigned>(), questions, list);
  }
  return out;
}

}  // namespace boardsim
