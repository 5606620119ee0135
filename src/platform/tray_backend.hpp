#pragma once
// What the tray needs of a desktop's notification area: a window event loop,
// a menu of text items, an icon with that menu, and the menu and icon events
// the loop collects. A backend is made on any thread but used only on the
// tray thread, in the order below; its desktop resources come into being in
// build_event_loop, and destroying it removes the icon.

#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <span>
#include <string>

#include "common/expected.hpp"

namespace vantorelle {

struct TrayMenuEvent {
  std::string item_id;  // the identifier append_menu_item gave the item
};

enum class TrayMouseButton { Left, Right, Middle };
enum class TrayButtonState { Pressed, Released };

struct TrayIconEvent {
  enum class Kind { Click, DoubleClick, Enter, Move, Leave };
  Kind kind = Kind::Click;
  TrayMouseButton button = TrayMouseButton::Left;
  TrayButtonState state = TrayButtonState::Released;
};

struct TrayIconSpec {
  std::string tooltip;
  std::uint32_t width = 0;
  std::uint32_t height = 0;
  std::span<const std::uint8_t> rgba;  // width * height * 4 bytes, rows from the top
  bool menu_on_left_click = true;      // the menu opens on either button
};

class TrayBackend {
 public:
  virtual ~TrayBackend() = default;

  // Every error below is the desktop's own text.
  virtual Expected<void, std::string> build_event_loop() = 0;
  // Creates an item and appends it to the menu; returns the item's identifier.
  virtual Expected<std::string, std::string> append_menu_item(const std::string& text) = 0;
  virtual Expected<void, std::string> build_icon(const TrayIconSpec& icon) = 0;

  // Runs until request_exit. Sleeps until the desktop has messages; after
  // each batch of them, calls after_batch, which drains the events below.
  // An error means the loop itself failed.
  virtual Expected<void, std::string> run_event_loop(const std::function<void()>& after_batch) = 0;
  // Pending events, oldest first, without waiting.
  virtual std::optional<TrayMenuEvent> next_menu_event() = 0;
  virtual std::optional<TrayIconEvent> next_icon_event() = 0;
  // Asks the loop to return once the current batch is handled.
  virtual void request_exit() = 0;
};

// For a machine without a notification area (a server, or a desktop we have
// no toolkit for): building the event loop fails with headless_tray_text, so
// the tray reports that it could not start and the gateway serves on.
inline constexpr const char* headless_tray_text =
    "no notification area is available on this system; the gateway runs on without a tray icon";
std::unique_ptr<TrayBackend> make_headless_tray_backend();

// The backend for this platform: the headless one on Linux.
std::unique_ptr<TrayBackend> make_platform_tray_backend();

}  // namespace vantorelle
