/*
 * Walks two JSON documents side by side, depth first, and stops at the first place where they
 * differ. FirstDifference starts the recursion at the root with an empty path. Each level appends
 * "/" and a key or index, and that path is both matched against the ignored patterns and printed
 * in the result.
 */
#include "images/json_difference.h"

#include <algorithm>
#include <set>

namespace images_test {

namespace {

bool Matches(const std::string &path, const std::string &pattern) {
  size_t p = 0, q = 0;
  while (p < path.size() && q < pattern.size()) {
    if (pattern[q] == '*') {
      while (p < path.size() && path[p] != '/') ++p;
      ++q;
    } else if (path[p++] != pattern[q++]) {
      return false;
    }
  }
  return p == path.size() && q == pattern.size();
}

std::string Shown(const nlohmann::json *value) {
  return value ? value->dump() : "(missing)";
}

std::optional<std::string> Difference(const nlohmann::json *a, const nlohmann::json *b,
                                      const std::string &path,
                                      const std::vector<std::string> &ignored) {
  // Tested first, so an ignored path hides its whole subtree, even if one side lacks it.
  if (std::any_of(ignored.begin(), ignored.end(),
                  [&](const std::string &p) { return Matches(path, p); }))
    return std::nullopt;
  auto differ = [&] { return path + ": " + Shown(a) + " (host) vs " + Shown(b) + " (images)"; };
  // A null pointer is a value only one side has. Below this line both exist with one type, so
  // testing a is enough.
  if (!a || !b || a->type() != b->type()) return differ();
  if (a->is_object()) {
    // Sorted union of both sides' keys: a key only b has is found too.
    std::set<std::string> keys;
    for (const auto &[k, v] : a->items()) keys.insert(k);
    for (const auto &[k, v] : b->items()) keys.insert(k);
    for (const auto &k : keys) {
      auto x = a->find(k), y = b->find(k);
      auto d = Difference(x == a->end() ? nullptr : &*x, y == b->end() ? nullptr : &*y,
                          path + "/" + k, ignored);
      if (d) return d;
    }
    return std::nullopt;
  }
  if (a->is_array()) {
    for (size_t i = 0; i < std::max(a->size(), b->size()); ++i) {
      auto d = Difference(i < a->size() ? &(*a)[i] : nullptr, i < b->size() ? &(*b)[i] : nullptr,
                          path + "/" + std::to_string(i), ignored);
      if (d) return d;
    }
    return std::nullopt;
  }
  if (*a != *b) return differ();
  return std::nullopt;
}

}  // namespace

std::optional<std::string> FirstDifference(const nlohmann::json &host, const nlohmann::json &images,
                                           const std::vector<std::string> &ignored) {
  return Difference(&host, &images, "", ignored);
}

}  // namespace images_test
