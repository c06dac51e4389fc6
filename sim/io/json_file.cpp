#include "sim/io/json_file.h"

#include <fmt/format.h>

#include <cstring>
#include <nlohmann/json.hpp>

namespace sim {

namespace {

// Not derived from the library's exceptions, so excess nesting gets its own message.
struct TooDeep {};

// The parser's message without its own tag: "[json.exception.parse_error.101] parse error at
// line 1, column 1: syntax error while parsing value - invalid literal" says "line 1, column 1:
// invalid literal".
std::string ParseErrorText(std::string message) {
  if (message.rfind("[json.exception.", 0) == 0) message.erase(0, message.find(']') + 1);
  for (const char *noise : {" parse error at ", " parse error: ", " syntax error while parsing "})
    if (auto at = message.find(noise); at != std::string::npos)
      message.erase(at, std::strlen(noise) - 1);
  while (!message.empty() && message.front() == ' ') message.erase(0, 1);
  if (auto dash = message.find(" - "); dash != std::string::npos) {
    // "value - invalid literal; last read: 'g'": what was wrong, then what was read.
    std::string where = message.substr(0, message.find(':'));
    message = where + ": " + message.substr(dash + 3);
  }
  return message;
}

}  // namespace

nlohmann::json ReadJsonFile(const std::string &path, const char *what, unsigned max_depth) {
  // An empty file is left to the parser, which says where the JSON ends too early.
  return ParseJsonText(
      ReadInputFile(path, {.what = what, .max_bytes = kMaxJsonFileBytes, .allow_empty = true}),
      path, what, max_depth);
}

nlohmann::json ParseJsonText(const std::string &text, const std::string &name, const char *what,
                             unsigned max_depth) {
  auto depth_check = [max_depth](int depth, nlohmann::json::parse_event_t event, nlohmann::json &) {
    if ((event == nlohmann::json::parse_event_t::object_start ||
         event == nlohmann::json::parse_event_t::array_start) &&
        depth >= static_cast<int>(max_depth))
      throw TooDeep{};
    return true;
  };
  if (text.empty()) throw InputFileError(name, fmt::format("is empty, not {}", what));
  try {
    return nlohmann::json::parse(text, depth_check);
  } catch (const TooDeep &) {
    throw InputFileError(
        name, fmt::format("nests deeper than {} levels, which {} never does", max_depth, what));
  } catch (const nlohmann::json::exception &e) {
    throw InputFileError(name, fmt::format("is not JSON: {}", ParseErrorText(e.what())));
  }
}

// The false leaves valid non-ASCII characters unescaped; a negative indent writes a single line.
std::string JsonText(const nlohmann::json &value, int indent) {
  return value.dump(indent, ' ', false, nlohmann::json::error_handler_t::replace);
}

}  // namespace sim
