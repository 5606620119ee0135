/*
 * Keeps, for each key, how many senders are on the slate and which feed an output carries, in one
 * map under a reader/writer mutex shared by all copies. Writers create an entry on demand. After a
 * decrement or a feed change, tidy erases an entry with no senders and no feed, so the map holds
 * only keys that say something. CarriedFeed books one output's feed under its key, writes only on
 * change, and books none when destroyed.
 */
#include "srt_relay/telemetry/on_air.hpp"

#include <cstdint>
#include <mutex>
#include <shared_mutex>
#include <string>
#include <unordered_map>
#include <utility>

#include "common/string_key.hpp"

namespace vantorelle {

struct OnAirTable::Table {
  struct Entry {
    std::uint32_t slate_senders = 0;
    FeedSource feed;
    // An entry with no slate sender and no feed says the same as a missing one, which the readers
    // also answer with false and none.
    bool empty() const { return slate_senders == 0 && feed.is_none(); }
  };
  mutable std::shared_mutex mutex;
  std::unordered_map<std::string, Entry, StringKeyHash, StringKeyEqual> entries;

  // Under the write lock: the key's entry, made when missing.
  Entry& entry(std::string_view key) {
    auto it = entries.find(key);
    if (it == entries.end()) it = entries.emplace(std::string(key), Entry{}).first;
    return it->second;
  }
  // Under the write lock: drops an entry that says nothing any more.
  void tidy(std::string_view key) {
    auto it = entries.find(key);
    if (it != entries.end() && it->second.empty()) entries.erase(it);
  }
};

OnAirTable::OnAirTable() : table_(std::make_shared<Table>()) {}

void OnAirTable::slate_started(std::string_view key) const {
  std::unique_lock lock(table_->mutex);
  ++table_->entry(key).slate_senders;
}

void OnAirTable::slate_ended(std::string_view key) const {
  std::unique_lock lock(table_->mutex);
  auto it = table_->entries.find(key);
  // A missing entry or a count already at zero is an end without a start; returning here keeps the
  // unsigned count from wrapping below zero.
  if (it == table_->entries.end() || it->second.slate_senders == 0) return;
  --it->second.slate_senders;
  table_->tidy(key);
}

bool OnAirTable::on_slate(std::string_view key) const {
  std::shared_lock lock(table_->mutex);
  auto it = table_->entries.find(key);
  return it != table_->entries.end() && it->second.slate_senders > 0;
}

void OnAirTable::set_feed(std::string_view key, FeedSource feed) const {
  std::unique_lock lock(table_->mutex);
  table_->entry(key).feed = std::move(feed);
  table_->tidy(key);
}

FeedSource OnAirTable::feed(std::string_view key) const {
  std::shared_lock lock(table_->mutex);
  auto it = table_->entries.find(key);
  return it == table_->entries.end() ? FeedSource::none() : it->second.feed;
}

void OnAirTable::remove(std::string_view key) const {
  std::unique_lock lock(table_->mutex);
  auto it = table_->entries.find(key);
  if (it != table_->entries.end()) table_->entries.erase(it);
}

CarriedFeed::CarriedFeed(OnAirTable table, std::string key) : table_(std::move(table)), key_(std::move(key)) {}

CarriedFeed::~CarriedFeed() { set(FeedSource::none()); }

void CarriedFeed::set(const FeedSource& feed) {
  // An unchanged feed is not written again, so repeated calls with the same feed take no lock on
  // the table.
  if (feed == feed_) return;
  feed_ = feed;
  table_.set_feed(key_, feed);
}

}  // namespace vantorelle
