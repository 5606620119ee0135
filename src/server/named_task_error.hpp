#pragma once
// The named-task registry's error: a start refused because the key still
// runs, or a stop of a key that names no task.

#include <string>
#include <utility>

namespace vantorelle {

struct NamedTaskError {
  enum class Kind { AlreadyRunning, NotFound };

  Kind kind = Kind::NotFound;
  std::string key;

  static NamedTaskError already_running(std::string key) { return {Kind::AlreadyRunning, std::move(key)}; }
  static NamedTaskError not_found(std::string key) { return {Kind::NotFound, std::move(key)}; }

  // "session '{key}' is already running" or "session '{key}' not found".
  std::string display() const {
    return kind == Kind::AlreadyRunning ? "session '" + key + "' is already running" : "session '" + key + "' not found";
  }

  bool operator==(const NamedTaskError&) const = default;
};

}  // namespace vantorelle
