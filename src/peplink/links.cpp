/*
 * Keeps one map from site id to device sn in a heap block that every copy of PeplinkLinks shares;
 * lookups take the shared lock, changes the exclusive one.
 */
#include "peplink/links.hpp"

namespace vantorelle {

PeplinkLinks::PeplinkLinks() : shared_(std::make_shared<Shared>()) {}

std::optional<std::string> PeplinkLinks::device_for_site(std::string_view site_id) const {
  SharedLockGuard lock(shared_->mutex);
  const auto it = shared_->links.find(site_id);
  if (it == shared_->links.end()) return std::nullopt;
  return it->second;
}

void PeplinkLinks::set(std::string_view site_id, std::optional<std::string> sn) const {
  LockGuard lock(shared_->mutex);
  if (!sn) {
    // Forgetting a site that has no link does nothing.
    if (const auto it = shared_->links.find(site_id); it != shared_->links.end()) shared_->links.erase(it);
    return;
  }
  shared_->links.insert_or_assign(std::string(site_id), std::move(*sn));
}

void PeplinkLinks::remove(std::string_view site_id) const { set(site_id, std::nullopt); }

}  // namespace vantorelle
