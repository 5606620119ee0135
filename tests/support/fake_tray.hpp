#pragma once
// A notification area for tests: the test thread clicks menu items and the
// icon, the tray thread's loop hands each click batch to the tray's handler,
// and the test sees what the tray built and asked for.

#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <deque>
#include <initializer_list>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "platform/tray_backend.hpp"

namespace vantorelle {

struct FakeTrayIcon {
  std::string tooltip;
  std::uint32_t width = 0;
  std::uint32_t height = 0;
  std::vector<std::uint8_t> rgba;
  bool menu_on_left_click = false;
};

class FakeTray : public std::enable_shared_from_this<FakeTray> {
 public:
  static constexpr std::chrono::seconds patience{10};

  static std::shared_ptr<FakeTray> create() { return std::shared_ptr<FakeTray>(new FakeTray()); }

  // The backend to hand to spawn_tray; it shares this fake's state.
  std::unique_ptr<TrayBackend> backend();

  // Set before the tray starts: that step fails with the text.
  void fail_event_loop(std::string error);
  void fail_append(std::string item_text, std::string error);
  void fail_icon(std::string error);
  // Set before the tray starts: building the icon throws std::runtime_error.
  void throw_at_icon(std::string message);
  // Makes the running loop end with an error.
  void break_loop(std::string error);

  // Each call delivers one batch and returns once the handler has seen it;
  // false when the loop was not running or ended without handling it.
  bool choose(std::initializer_list<std::string_view> item_texts);
  bool send_menu_ids(std::vector<std::string> ids);
  bool send_icon_events(std::vector<TrayIconEvent> events);

  std::vector<std::string> menu() const;
  std::optional<FakeTrayIcon> icon() const;
  int exit_requests() const;
  bool loop_running() const;
  // Waits until the tray thread has dropped the backend (the icon is gone).
  bool wait_until_dropped() const;

 private:
  friend class FakeTrayBackend;
  struct Batch {
    std::uint64_t id = 0;
    std::vector<TrayMenuEvent> menu;
    std::vector<TrayIconEvent> icon;
  };
  FakeTray() = default;
  bool deliver(Batch batch);

  mutable std::mutex m_;
  mutable std::condition_variable cv_;
  std::optional<std::string> fail_loop_, fail_icon_, throw_icon_, break_loop_;
  std::map<std::string, std::string> fail_append_;
  std::vector<std::string> menu_texts_;
  std::vector<std::string> menu_ids_;
  std::optional<FakeTrayIcon> icon_;
  std::deque<Batch> inbox_;
  std::deque<TrayMenuEvent> pending_menu_;
  std::deque<TrayIconEvent> pending_icon_;
  std::uint64_t posted_ = 0;
  std::uint64_t handled_ = 0;
  bool running_ = false;
  bool ended_ = false;
  bool exit_requested_ = false;
  int exit_requests_ = 0;
  bool dropped_ = false;
};

}  // namespace vantorelle
