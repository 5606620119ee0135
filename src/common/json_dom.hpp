#pragma once
// Small pieces for records written as nlohmann documents.

#include <optional>
#include <vector>

#include <nlohmann/json.hpp>

namespace vantorelle {

// The value, or null when unset.
template <class T>
nlohmann::ordered_json optional_json(const std::optional<T>& v) {
  return v ? nlohmann::ordered_json(*v) : nlohmann::ordered_json();
}

// Every item, as an array (empty when there are none).
template <class T>
nlohmann::ordered_json list_json(const std::vector<T>& items) {
  nlohmann::ordered_json out = nlohmann::ordered_json::array();
  for (const auto& item : items) out.push_back(nlohmann::ordered_json(item));
  return out;
}

}  // namespace vantorelle
