#pragma once
// Which Peplink device carries each site's feed: filled by the SRT and UDP
// ingests when a new peer connects, shown in the state as each site's
// peplink_device_sn, forgotten when the site is deleted. Memory only.

#include <map>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include "common/thread_annotations.hpp"

namespace vantorelle {

class PeplinkLinks {
 public:
  PeplinkLinks();

  std::optional<std::string> device_for_site(std::string_view site_id) const;
  // With an sn: record or replace the site's device. Without: forget it.
  void set(std::string_view site_id, std::optional<std::string> sn) const;
  void remove(std::string_view site_id) const;

 private:
  struct Shared {
    mutable SharedMutex mutex;
    std::map<std::string, std::string, std::less<>> links VANTORELLE_GUARDED_BY(mutex);
  };
  std::shared_ptr<Shared> shared_;
};

}  // namespace vantorelle
