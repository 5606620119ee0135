#pragma once
// The set of relay keys connected now. A shared handle: every copy refers to
// the same set.

#include <memory>
#include <string_view>

namespace vantorelle {

class ConnectionTracker {
 public:
  // A new, empty set.
  ConnectionTracker();

  // true adds the key, false removes it; either is a no-op when already so.
  void set_connected(std::string_view key, bool connected) const;

  bool is_connected(std::string_view key) const;

 private:
  struct Set;
  std::shared_ptr<Set> set_;
};

}  // namespace vantorelle
