/*
 * Parses JSON from outside under a depth limit and reports what the parser refuses as an
 * InputFileError carrying the input's name; JsonText goes the other way, from value to text.
 */
#include "sim/io/json_file.h"

#include <fmt/format.h>

#include <nlohmann/json.hpp>

namespace sim {

namespace {

// Not derived from the library's exceptions, so excess nesting gets its own message.
struct TooDeep {};

}  // namespace

nlohmann::json ReadJsonFile(const std::string &path, const char *what, unsigned max_depth) {
  // An empty file is left to the parser, which says where the JSON ends too early.
  return ParseJsonText(
      ReadInputFile(path, {.what = what, .max_bytes = kMaxJsonFileBytes, .allow_empty = true}),
      path, what, max_depth);
}

nlohmann::json ParseJsonText(const std::string &text, const std::string &name, const char *what,
                             unsigned max_depth) {
  // The parser gives the outermost container depth 0, so with max_depth 64 depths 0 to 63 pass and
  // the 65th nested bracket throws.
  auto depth_check = [max_depth](int depth, nlohmann::json::parse_event_t event, nlohmann::json &) {
    if ((event == nlohmann::json::parse_event_t::object_start ||
         event == nlohmann::json::parse_event_t::array_start) &&
        depth >= static_cast<int>(max_depth))
      throw TooDeep{};
    return true;
  };
  try {
    return nlohmann::json::parse(text, depth_check);
  } catch (const TooDeep &) {
    throw InputFileError(
        name, fmt::format("nests deeper than {} levels, which {} never does", max_depth, what));
  } catch (const nlohmann::json::exception &e) {
    throw InputFileError(name, fmt::format("is not JSON: {}", e.what()));
  }
}

// The false leaves valid non-ASCII characters unescaped; a negative indent writes a single line.
std::string JsonText(const nlohmann::json &value, int indent) {
  return value.dump(indent, ' ', false, nlohmann::json::error_handler_t::replace);
}

}  // namespace sim
