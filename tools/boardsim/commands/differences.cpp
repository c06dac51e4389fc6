/*
 * Turns --ignore pointers into the patterns a report comparison skips, and prints the differences
 * it finds. A command registers the option first, converts the collected strings once the line is
 * read, compares, and then prints; no state is kept between these steps.
 */
#include "tools/boardsim/commands/differences.h"

#include <fmt/format.h>

#include "sim/io/output_file.h"

namespace boardsim {

// expected(1) makes each --ignore take a single value, so report names that follow it are not
// swallowed; take_all then lets the option be repeated and keeps every value. The option is
// returned so that a caller can chain needs() on it.
CLI::Option *AddIgnoreOption(CLI::App &app, std::vector<std::string> &pointers) {
  return app
      .add_option("--ignore", pointers,
                  "POINTER: leave this field out of both reports, a JSON pointer in which * "
                  "stands for any one index or key, as /boots/*/phases/*/end_ns; repeatable")
      ->expected(1)
      ->take_all();
}

// Stops at the first malformed pointer and returns its message; nullopt means success. Patterns
// converted before it stay in *patterns, so use that only on success.
std::optional<std::string> IgnorePatterns(const std::vector<std::string> &pointers,
                                          std::vector<std::vector<std::string>> *patterns) {
  for (const auto &pointer : pointers) {
    auto pattern = sim::IgnorePattern(pointer);
    if (!pattern)
      return fmt::format(
          "--ignore {}: is no JSON pointer; write it as /boots/*/phases/*/end_ns (\"~1\" for a "
          "\"/\" in a key, \"~0\" for a \"~\")",
          sim::PrintableText(pointer));
    patterns->push_back(std::move(*pattern));
  }
  return std::nullopt;
}

void PrintDifferences(const std::vector<sim::ReportDifference> &differences,
                      const sim::DifferenceNames &names) {
  const size_t kShown = 50;
  for (size_t i = 0; i < differences.size() && i < kShown; ++i)
    fmt::print("  {}\n", sim::PrintableText(sim::DifferenceText(differences[i], names)));
  // 53 differences give 50 lines and "... and 3 more"; exactly 50 give no such line.
  if (differences.size() > kShown) fmt::print("  ... and {} more\n", differences.size() - kShown);
}

}  // namespace boardsim
