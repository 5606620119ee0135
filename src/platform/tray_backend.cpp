/*
 * Provides tray backends; the platform backend here is the headless one, on which every build or
 * run step fails with headless_tray_text.
 */
#include "platform/tray_backend.hpp"

namespace vantorelle {

namespace {

class HeadlessTrayBackend final : public TrayBackend {
 public:
  Expected<void, std::string> build_event_loop() override { return unexpected(std::string(headless_tray_text)); }
  Expected<std::string, std::string> append_menu_item(const std::string&) override {
    return unexpected(std::string(headless_tray_text));
  }
  Expected<void, std::string> build_icon(const TrayIconSpec&) override {
    return unexpected(std::string(headless_tray_text));
  }
  Expected<void, std::string> run_event_loop(const std::function<void()>&) override {
    return unexpected(std::string(headless_tray_text));
  }
  // Both event queues are always empty, and request_exit does nothing, because no event loop ever
  // runs.
  std::optional<TrayMenuEvent> next_menu_event() override { return std::nullopt; }
  std::optional<TrayIconEvent> next_icon_event() override { return std::nullopt; }
  void request_exit() override {}
};

}  // namespace

std::unique_ptr<TrayBackend> make_headless_tray_backend() { return std::make_unique<HeadlessTrayBackend>(); }

// The platform backend is the headless backend, so all tray setup fails with the same text.
std::unique_ptr<TrayBackend> make_platform_tray_backend() { return make_headless_tray_backend(); }

}  // namespace vantorelle
