// boardsim describe: every table and key a board file may hold (or those of one table), as text
// or as boards/README.md.
#include <fmt/format.h>
#include <fmt/ranges.h>

#include <iostream>

#include "sim/boardfile/board_schema.h"
#include "sim/report/run_summary.h"
#include "tools/boardsim/command.h"

namespace boardsim::describe_command {

struct Options {
  std::string section;
  bool markdown = false;
};

int Run(const Options &o) {
  // --markdown ignores the table name. Otherwise an empty text is how an unknown table shows, and
  // the test below turns it into a usage error.
  std::string text = o.markdown ? sim::BoardSchemaMarkdown() : sim::DescribeBoardSchema(o.section);
  std::vector<std::string> tables;
  // The keys that are tables supply both the suggestion and the list in that error.
  for (const auto &key : sim::BoardSchema().keys)
    if (key.table) tables.emplace_back(key.name);
  if (text.empty()) {
    auto near = sim::NearestName(o.section, tables);
    return Fail(fmt::format("--describe {}: board files have no such table{}; the tables are {}",
                            o.section, near ? fmt::format(" (did you mean \"{}\"?)", *near) : "",
                            fmt::join(tables, ", ")));
  }
  std::cout << text;
  return sim::kExitCompleted;
}

std::function<int()> Define(CLI::App &app) {
  auto o = std::make_shared<Options>();
  app.add_option("table", o->section, "only this table, as pcie");
  // Fills the same string as the positional, so either spelling selects the table; --describe may
  // also stand without a value.
  app.add_option("--describe", o->section, "the same, as an option")->expected(0, 1);
  app.add_flag("--markdown", o->markdown, "print boards/README.md");
  // The copied shared_ptr keeps the options alive after Define returns: parsing writes into them
  // only later, and Run reads them after that.
  return [o] { return Run(*o); };
}

}  // namespace boardsim::describe_command

namespace boardsim {
std::function<int()> DefineDescribe(CLI::App &app) {
  return describe_command::Define(app);
}
}  // namespace boardsim
