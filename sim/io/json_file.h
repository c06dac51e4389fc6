// Stored reports (--expect) and sweep shards (--merge): JSON from outside, read with the
// input-file rules and refused while it is parsed when it nests deeper than any report does, so
// that nothing that walks it later can run out of stack.
#pragma once

#include <nlohmann/json_fwd.hpp>
#include <string>

#include "sim/io/input_file.h"

namespace sim {

// Far deeper than a report or a shard nests (about eight levels).
inline constexpr unsigned kMaxJsonDepth = 64;
// A stored report is tens of KiB and the summary of the largest sweep a few MiB.
inline constexpr size_t kMaxJsonFileBytes = size_t{64} << 20;

// Throws InputFileError naming the file: what ReadInputFile refuses, text that is not JSON, and
// nesting deeper than max_depth.
nlohmann::json ReadJsonFile(const std::string &path, const char *what,
                            unsigned max_depth = kMaxJsonDepth);
// The same checks of text already read; `name` is what messages call it.
nlohmann::json ParseJsonText(const std::string &text, const std::string &name, const char *what,
                             unsigned max_depth = kMaxJsonDepth);

// The JSON text of a report, a summary or a value shown in a message. Strings from firmware
// memory, images or maps may hold bytes that are not UTF-8: each becomes U+FFFD, so that the
// output is always JSON (the library would otherwise refuse to write it at all).
std::string JsonText(const nlohmann::json &value, int indent = -1);

}  // namespace sim
