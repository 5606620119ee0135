#pragma once
// What the outputs send now where the configuration alone cannot tell it:
// the slate standing in for a routed feed that went silent (or for a return
// path with nothing routed), and the feed a single output carries, which
// after its route was cleared is the old one. A shared handle: every copy
// refers to the same table.
//
// Keys are the relays' statistics keys ("push_{station}:{slot}",
// "return_{site}", "output_{station}").

#include <memory>
#include <string>
#include <string_view>

#include "config/model.hpp"

namespace vantorelle {

class OnAirTable {
 public:
  // A new, empty table.
  OnAirTable();

  // One sender under the key has started (or stopped) sending the slate.
  // Several senders may share a key (the receivers of one site's return
  // feed): the key is on the slate while any of them is. An end without a
  // start does nothing.
  void slate_started(std::string_view key) const;
  void slate_ended(std::string_view key) const;
  bool on_slate(std::string_view key) const;

  // The feed the output under the key carries now; FeedSource::none() when
  // it carries none.
  void set_feed(std::string_view key, FeedSource feed) const;
  // The feed set for the key, FeedSource::none() when there is none.
  FeedSource feed(std::string_view key) const;

  // Forgets the key (its relay is gone for good).
  void remove(std::string_view key) const;

 private:
  struct Table;
  std::shared_ptr<Table> table_;
};

// The feed one output carries, booked in the table under the output's key
// for as long as this lives: dropping it (the output ended or was aborted)
// books none. For the output's task alone.
class CarriedFeed {
 public:
  CarriedFeed(OnAirTable table, std::string key);
  CarriedFeed(const CarriedFeed&) = delete;
  CarriedFeed& operator=(const CarriedFeed&) = delete;
  ~CarriedFeed();

  // The output carries `feed` now (FeedSource::none(): nothing).
  void set(const FeedSource& feed);

 private:
  OnAirTable table_;
  std::string key_;
  FeedSource feed_;
};

}  // namespace vantorelle
