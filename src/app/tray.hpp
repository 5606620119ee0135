#pragma once
// The tray: the gateway's only presence on the desktop, an icon in the
// notification area with the menu "Open dashboard", "View logs", "Quit". It
// runs its own event loop on a thread of its own, apart from the async
// runtime, and reports the operator's Quit through a one-shot signal that the
// main flow waits on beside Ctrl-C and the server.
//
// Every log line of the tray starts with "tray: ".

#include <chrono>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <utility>

#include "platform/tray_backend.hpp"

namespace vantorelle {

inline constexpr std::string_view tray_tooltip = "Vantorelle \u2014 running";
inline constexpr std::string_view tray_item_open_dashboard = "Open dashboard";
inline constexpr std::string_view tray_item_view_logs = "View logs";
inline constexpr std::string_view tray_item_quit = "Quit";
inline constexpr std::string_view tray_icon_created_line =
    "tray: icon created \u2014 check the taskbar's \"^\" overflow area if it's not immediately visible";

// The built-in 32 x 32 picture: RGBA, rows from the top, no header.
std::span<const std::uint8_t, 4096> tray_icon();
// The icon as handed to a backend: tooltip, picture, menu on either button.
TrayIconSpec tray_icon_spec();

// Opens an address or a file with the desktop's default handler. It returns
// at once, does not wait for the handler, and ignores a failure to start it.
using UrlOpener = std::function<void(std::string target)>;

enum class TrayQuitReason {
  QuitChosen,  // the operator chose Quit
  TrayEnded,   // the tray stopped without a Quit (loop error, fatal error)
};

namespace detail {
struct TrayQuitState;
}

class TrayQuitSender;
class TrayQuitSignal;
// A fresh, not yet completed quit signal with its one sender.
std::pair<TrayQuitSender, TrayQuitSignal> make_tray_quit_channel();

// The receiving end of the quit signal. It completes once, with the first
// reason; copies share it. Thread-safe.
class TrayQuitSignal {
 public:
  std::optional<TrayQuitReason> poll() const;
  TrayQuitReason wait() const;
  std::optional<TrayQuitReason> wait_for(std::chrono::milliseconds timeout) const;
  // Calls `fn` exactly once with the reason: at once on this thread when the
  // signal has completed, otherwise on the tray thread when it completes. It
  // must not block (post to an executor, set a flag).
  void on_complete(std::function<void(TrayQuitReason)> fn) const;

 private:
  friend std::pair<TrayQuitSender, TrayQuitSignal> make_tray_quit_channel();
  explicit TrayQuitSignal(std::shared_ptr<detail::TrayQuitState> state) : state_(std::move(state)) {}
  std::shared_ptr<detail::TrayQuitState> state_;
};

// The sending end: send() completes the signal with QuitChosen; dropping an
// unsent sender completes it with TrayEnded, so a tray that goes away always
// ends the wait.
class TrayQuitSender {
 public:
  TrayQuitSender(TrayQuitSender&& other) noexcept = default;
  TrayQuitSender& operator=(TrayQuitSender&& other) noexcept;
  TrayQuitSender(const TrayQuitSender&) = delete;
  TrayQuitSender& operator=(const TrayQuitSender&) = delete;
  ~TrayQuitSender();

  void send();

 private:
  friend std::pair<TrayQuitSender, TrayQuitSignal> make_tray_quit_channel();
  explicit TrayQuitSender(std::shared_ptr<detail::TrayQuitState> state) : state_(std::move(state)) {}
  void complete(TrayQuitReason reason);
  std::shared_ptr<detail::TrayQuitState> state_;
};

struct TrayMenuIds {
  std::string open_dashboard;
  std::string view_logs;
  std::string quit;
};

// The event handler of the running loop; lives on the tray thread.
class TrayApp {
 public:
  TrayApp(TrayQuitSender quit, std::string dashboard_url, std::filesystem::path log_file, TrayMenuIds ids,
          UrlOpener opener);

  // Drains the pending menu events, then the pending icon events:
  // "Open dashboard" and a released left click on the icon open the
  // dashboard, "View logs" opens the log file, "Quit" sends the quit signal
  // the first time and asks the loop to exit every time.
  void handle_events(TrayBackend& loop);

 private:
  std::optional<TrayQuitSender> quit_;
  std::string dashboard_url_;
  std::filesystem::path log_file_;
  TrayMenuIds ids_;
  UrlOpener opener_;
};

// Starts the tray thread with the backend and blocks until the tray has come
// up or failed. Returns the quit signal, or none when the tray could not
// start (the reason is logged; the gateway serves on without a tray). A tray
// that came up and later stops always completes the signal. The thread is
// detached: nothing waits for it at exit.
std::optional<TrayQuitSignal> spawn_tray(std::string dashboard_url, std::filesystem::path log_file,
                                         std::unique_ptr<TrayBackend> backend, UrlOpener opener);

}  // namespace vantorelle
