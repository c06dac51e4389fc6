// boardsim: boots a virtual board through BoardDetectPei and BoardPolicyDxe and reports what
// happened. Each job is a command of its own (commands/); this reads the command line and hands
// it to the command it names. A command line without one is read as it was before there were
// commands: the option that names a job (--sweep, --merge, --fault-sweep, --describe,
// --print-board) picks its command, and boot runs otherwise.
#include <fmt/format.h>

#include <CLI/CLI.hpp>
#include <algorithm>
#include <filesystem>
#include <memory>
#include <string_view>
#include <vector>

#include "sim/boardfile/board_schema.h"
#include "sim/io/output_file.h"
#include "sim/report/run_summary.h"
#include "tools/boardsim/command.h"
#include "tools/boardsim/version.h"

namespace {

using boardsim::Command;

// What picked the command on a command line without one, for the messages: "--sweep".
struct Reading {
  const Command *command = nullptr;
  std::string picked_by;  // the option that picked it; "" when the command was named
};

const Command *CommandNamed(std::string_view name) {
  for (const Command &c : boardsim::Commands())
    if (c.name == name) return &c;
  return nullptr;
}

bool Has(const std::vector<std::string> &args, std::string_view option) {
  for (const auto &a : args) {
    if (a == "--") break;
    if (a == option || (a.size() > option.size() && a.compare(0, option.size(), option) == 0 &&
                        a[option.size()] == '='))
      return true;
  }
  return false;
}

// The command the arguments name, or the one a command line of before picks.
Reading ReadCommand(const std::vector<std::string> &args) {
  if (!args.empty())
    if (const Command *named = CommandNamed(args.front())) return {named, ""};
  for (const char *option : {"--merge", "--fault-sweep", "--sweep", "--describe", "--print-board"})
    if (Has(args, option)) return {CommandNamed(std::string_view(option).substr(2)), option};
  return {CommandNamed("boot"), "--boot"};
}

std::vector<std::string> OptionNames(const CLI::App &app) {
  std::vector<std::string> names;
  for (const CLI::Option *option : app.get_options())
    for (const std::string &name : option->get_lnames()) names.push_back("--" + name);
  return names;
}

// An option the command does not take: the nearest one it has, or the commands that take it.
std::string RefusedOption(const CLI::App &root, const CLI::App &command, const Reading &how,
                          const std::string &option) {
  std::vector<std::string> takers;
  for (const CLI::App *other : root.get_subcommands({}))
    if (other != &command) {
      auto names = OptionNames(*other);
      if (std::find(names.begin(), names.end(), option) != names.end())
        takers.push_back(other->get_name());
    }
  std::string help = how.picked_by.empty() ? fmt::format("boardsim {} --help", command.get_name())
                                           : "boardsim --help";
  if (takers.empty()) {
    auto near = sim::NearestName(option, OptionNames(command));
    return fmt::format("unknown option {}{}", option,
                       near ? fmt::format("; did you mean {}?", *near) : "; see " + help);
  }
  if (how.picked_by == "--boot" && (takers.front() == "sweep"))
    return fmt::format("{}: only a sweep (--sweep) takes it", option);
  std::string who = how.picked_by.empty()        ? command.get_name()
                    : how.picked_by == "--sweep" ? "a sweep"
                    : how.picked_by == "--boot"  ? "a single run"
                                                 : how.picked_by;
  return fmt::format("{}: {} cannot honour it (see boardsim {} --help)", option, who,
                     command.get_name());
}

// The first argument of the command's part that it does not take.
std::optional<std::string> FirstUnknownOption(const CLI::App &command,
                                              const std::vector<std::string> &args) {
  auto names = OptionNames(command);
  for (const auto &arg : args) {
    if (arg == "--") break;
    if (arg.size() < 3 || arg.compare(0, 2, "--") != 0) continue;
    std::string name = arg.substr(0, arg.find('='));
    if (std::find(names.begin(), names.end(), name) == names.end()) return name;
  }
  return std::nullopt;
}

constexpr const char *kCommandsHelp =
    "boardsim COMMAND --help lists the options of each. Without a command boardsim boots the "
    "board (boot), or runs the job one of --sweep, --merge, --fault-sweep, --describe or "
    "--print-board names.";

// The tool's command line: every command by its name and summary, with the options of `picked`
// (none when it is null), or of every command. Defining a command's options costs a one-boot run
// more than reading the line does, so only the command that runs has them, until a usage error
// asks which other command takes an option.
struct CommandLine {
  std::unique_ptr<CLI::App> app;
  std::vector<std::pair<CLI::App *, std::function<int()>>> commands;
};

CommandLine DefineCommandLine(const Command *picked, bool every, bool root_only) {
  CommandLine line;
  line.app =
      std::make_unique<CLI::App>("boardsim: boots the board-support firmware on a virtual board");
  CLI::App &app = *line.app;
  app.set_version_flag("--version",
                       fmt::format("boardsim {} (git {}, {} driver build)", boardsim::kVersion,
                                   boardsim::kRevision, boardsim::kDriverBuild));
  app.require_subcommand(root_only ? 0 : 1, 1);
  // A run of one command defines that command alone; --help lists them all.
  for (const Command &c : boardsim::Commands()) {
    if (!every && !root_only && picked && picked != &c) continue;
    CLI::App *sub = app.add_subcommand(c.name, c.summary);
    if (every || picked == &c) line.commands.emplace_back(sub, c.define(*sub));
  }
  // Set after the commands were added, which would take it over as their own.
  app.footer(std::string(kCommandsHelp) + "\n\n" + boardsim::kExitStatusHelp);
  return line;
}

int Main(int argc, char **argv) {
  boardsim::g_program_name = std::filesystem::path(argv[0]).filename().string();
  boardsim::g_arguments.assign(argv, argv + argc);
  std::vector<std::string> args(argv + 1, argv + argc);
  bool root_only =
      args.size() == 1 && (args[0] == "--help" || args[0] == "-h" || args[0] == "--version");
  Reading how = root_only ? Reading{} : ReadCommand(args);
  if (how.command && !how.picked_by.empty()) args.insert(args.begin(), how.command->name);

  // Without a command (--help, --version) no command's options are needed either.
  CommandLine defined = DefineCommandLine(how.command, false, root_only);
  CLI::App &app = *defined.app;
  auto &commands = defined.commands;
  std::vector<const char *> line{argv[0]};
  for (const auto &a : args) line.push_back(a.c_str());
  try {
    app.parse(static_cast<int>(line.size()), line.data());
  } catch (const CLI::ParseError &e) {
    // --help and --version print and succeed; every usage error is exit status 2, whatever
    // number the command-line library gives it, and says "boardsim:" first, as every error does.
    if (e.get_exit_code() == 0) return app.exit(e) == 0 ? sim::kExitCompleted : sim::kExitBadInput;
    if (how.command) {
      // Which command takes an option this one does not: every command's options, now.
      CommandLine all = DefineCommandLine(nullptr, true, root_only);
      const CLI::App &command = *all.app->get_subcommand(how.command->name);
      std::vector<std::string> own(args.begin() + 1, args.end());
      if (auto unknown = FirstUnknownOption(command, own))
        return boardsim::Fail(RefusedOption(*all.app, command, how, *unknown));
    }
    return boardsim::Fail(fmt::format("{} (boardsim --help lists the commands)", e.what()));
  }
  for (auto &[sub, run] : commands)
    if (sub->parsed()) return run();
  return sim::kExitCompleted;
}

}  // namespace

// Whatever the run did, a report lost on its way to standard output (a full disk, a closed pipe)
// is not a success.
int main(int argc, char **argv) {
  int status = Main(argc, argv);
  try {
    sim::FlushStandardOutput();
  } catch (const sim::OutputFileError &e) {
    return boardsim::OutputLost(e.what());
  }
  return status;
}
