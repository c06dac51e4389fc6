// The first difference between two JSON documents, as a JSON path with both values.
#pragma once

#include <nlohmann/json.hpp>
#include <optional>
#include <string>
#include <vector>

namespace images_test {

// "/boots/0/tokens/4: 12 (host) vs 13 (images)", or nullopt when they are equal. Paths matching
// one of `ignored` are left out ("*" stands for any one key or index: "/boots/*/x").
std::optional<std::string> FirstDifference(const nlohmann::json &host, const nlohmann::json &images,
                                           const std::vector<std::string> &ignored);

}  // namespace images_test
