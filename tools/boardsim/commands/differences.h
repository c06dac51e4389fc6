// What --expect and diff share: the --ignore option and how differences are printed.
#pragma once

#include <CLI/CLI.hpp>
#include <optional>
#include <string>
#include <vector>

#include "sim/report/report_diff.h"

namespace boardsim {

// --ignore POINTER, repeatable.
CLI::Option *AddIgnoreOption(CLI::App &app, std::vector<std::string> &pointers);
// The pointers as patterns; the message for one that is no JSON pointer.
std::optional<std::string> IgnorePatterns(const std::vector<std::string> &pointers,
                                          std::vector<std::vector<std::string>> *patterns);
// Every difference on a line of its own, the first 50, then how many more.
void PrintDifferences(const std::vector<sim::ReportDifference> &differences,
                      const sim::DifferenceNames &names);

}  // namespace boardsim
