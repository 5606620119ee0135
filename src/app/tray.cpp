#include "app/tray.hpp"

#include <array>
#include <condition_variable>
#include <exception>
#include <future>
#include <stdexcept>
#include <thread>
#include <vector>

#include "common/log.hpp"
#include "common/thread_annotations.hpp"

namespace vantorelle {

// ---------------------------------------------------------------- the icon

namespace {

// A teal rounded square with a white "play" triangle. Geometry is worked in
// half-pixel units so that pixel centres fall on integers.
constexpr std::array<std::uint8_t, 4096> make_icon() {
  std::array<std::uint8_t, 4096> px{};
  constexpr int lo = 2, hi = 62, radius = 12;
  for (int y = 0; y < 32; ++y) {
    for (int x = 0; x < 32; ++x) {
      const int cx = 2 * x + 1;
      const int cy = 2 * y + 1;
      const int dx = cx < lo + radius ? lo + radius - cx : (cx > hi - radius ? cx - (hi - radius) : 0);
      const int dy = cy < lo + radius ? lo + radius - cy : (cy > hi - radius ? cy - (hi - radius) : 0);
      const bool in_square = cx >= lo && cx <= hi && cy >= lo && cy <= hi && dx * dx + dy * dy <= radius * radius;
      // Triangle (24,18) (24,46) (46,32): inside when on the same side of all three edges.
      const auto edge = [](int ax, int ay, int bx, int by, int px_, int py_) {
        return (bx - ax) * (py_ - ay) - (by - ay) * (px_ - ax);
      };
      const int e1 = edge(24, 18, 24, 46, cx, cy);
      const int e2 = edge(24, 46, 46, 32, cx, cy);
      const int e3 = edge(46, 32, 24, 18, cx, cy);
      const bool in_triangle = (e1 >= 0 && e2 >= 0 && e3 >= 0) || (e1 <= 0 && e2 <= 0 && e3 <= 0);
      const std::size_t i = (static_cast<std::size_t>(y) * 32 + static_cast<std::size_t>(x)) * 4;
      if (in_triangle) {
        px[i] = 0xFF, px[i + 1] = 0xFF, px[i + 2] = 0xFF, px[i + 3] = 0xFF;
      } else if (in_square) {
        px[i] = 0x16, px[i + 1] = 0x8A, px[i + 2] = 0x8F, px[i + 3] = 0xFF;
      }
    }
  }
  return px;
}

constexpr std::array<std::uint8_t, 4096> icon_32_rgba = make_icon();

}  // namespace

std::span<const std::uint8_t, 4096> tray_icon() { return icon_32_rgba; }

TrayIconSpec tray_icon_spec() {
  const auto picture = tray_icon();
  if (picture.size() != 32u * 32u * 4u) throw std::logic_error("icon_32.rgba is a fixed 32x32 RGBA buffer");
  return TrayIconSpec{std::string(tray_tooltip), 32, 32, picture, true};
}

// ------------------------------------------------------------ quit signal

namespace detail {

struct TrayQuitState {
  Mutex m;
  std::condition_variable cv;
  std::optional<TrayQuitReason> reason VANTORELLE_GUARDED_BY(m);
  std::vector<std::function<void(TrayQuitReason)>> callbacks VANTORELLE_GUARDED_BY(m);
};

}  // namespace detail

std::pair<TrayQuitSender, TrayQuitSignal> make_tray_quit_channel() {
  auto state = std::make_shared<detail::TrayQuitState>();
  return {TrayQuitSender(state), TrayQuitSignal(state)};
}

std::optional<TrayQuitReason> TrayQuitSignal::poll() const {
  LockGuard lock(state_->m);
  return state_->reason;
}

TrayQuitReason TrayQuitSignal::wait() const {
  UniqueLock lock(state_->m);
  state_->cv.wait(lock.native(), [&]() VANTORELLE_REQUIRES(state_->m) { return state_->reason.has_value(); });
  return *state_->reason;
}

std::optional<TrayQuitReason> TrayQuitSignal::wait_for(std::chrono::milliseconds timeout) const {
  UniqueLock lock(state_->m);
  state_->cv.wait_for(lock.native(), timeout,
                      [&]() VANTORELLE_REQUIRES(state_->m) { return state_->reason.has_value(); });
  return state_->reason;
}

void TrayQuitSignal::on_complete(std::function<void(TrayQuitReason)> fn) const {
  std::optional<TrayQuitReason> done;
  {
    LockGuard lock(state_->m);
    if (!state_->reason) {
      state_->callbacks.push_back(std::move(fn));
      return;
    }
    done = state_->reason;
  }
  fn(*done);
}

TrayQuitSender& TrayQuitSender::operator=(TrayQuitSender&& other) noexcept {
  if (this != &other) {
    complete(TrayQuitReason::TrayEnded);
    state_ = std::move(other.state_);
  }
  return *this;
}

TrayQuitSender::~TrayQuitSender() { complete(TrayQuitReason::TrayEnded); }

void TrayQuitSender::send() { complete(TrayQuitReason::QuitChosen); }

void TrayQuitSender::complete(TrayQuitReason reason) {
  if (!state_) return;
  const auto state = std::move(state_);
  std::vector<std::function<void(TrayQuitReason)>> callbacks;
  {
    LockGuard lock(state->m);
    if (state->reason) return;
    state->reason = reason;
    callbacks.swap(state->callbacks);
  }
  state->cv.notify_all();
  // Outside the lock: a callback may look at the signal again.
  for (auto& fn : callbacks) fn(reason);
}

// ---------------------------------------------------------------- TrayApp

TrayApp::TrayApp(TrayQuitSender quit, std::string dashboard_url, std::filesystem::path log_file, TrayMenuIds ids,
                 UrlOpener opener)
    : quit_(std::move(quit)),
      dashboard_url_(std::move(dashboard_url)),
      log_file_(std::move(log_file)),
      ids_(std::move(ids)),
      opener_(std::move(opener)) {}

void TrayApp::handle_events(TrayBackend& loop) {
  while (auto event = loop.next_menu_event()) {
    if (event->item_id == ids_.open_dashboard) {
      opener_(dashboard_url_);
    } else if (event->item_id == ids_.view_logs) {
      // The file need not exist any more: the opener's outcome is not ours to judge.
      opener_(log_file_.string());
    } else if (event->item_id == ids_.quit) {
      if (quit_) {
        auto sender = std::move(*quit_);
        quit_.reset();
        sender.send();
      }
      loop.request_exit();
    }
  }
  while (auto event = loop.next_icon_event()) {
    if (event->kind == TrayIconEvent::Kind::Click && event->button == TrayMouseButton::Left &&
        event->state == TrayButtonState::Released) {
      opener_(dashboard_url_);
    }
  }
}

// ------------------------------------------------------------ tray thread

namespace {

// Carries one flag from the tray thread to spawn_tray; later sends are
// ignored, and a thread that ends without sending breaks the promise.
class ReadySender {
 public:
  explicit ReadySender(std::promise<bool> promise) : promise_(std::move(promise)) {}
  void send(bool up) {
    LockGuard lock(m_);
    if (sent_) return;
    sent_ = true;
    promise_.set_value(up);
  }

 private:
  Mutex m_;
  bool sent_ VANTORELLE_GUARDED_BY(m_) = false;
  std::promise<bool> promise_ VANTORELLE_GUARDED_BY(m_);
};

std::string panic_text(std::exception_ptr error) {
  try {
    std::rethrow_exception(error);
  } catch (const std::exception& e) {
    return e.what();
  } catch (...) {
    return "non-string panic payload";
  }
}

void log_panic(std::exception_ptr error) { append_log("tray: thread panicked: " + panic_text(error)); }

// The tray thread's work up to the end of the loop. The quit sender is
// passed in by reference so that, on every path, it is dropped only after
// the line explaining why the tray ended has been written.
void run_tray(std::optional<TrayQuitSender>& quit, ReadySender& ready, std::string dashboard_url,
              std::filesystem::path log_file, TrayBackend& backend, UrlOpener opener) {
  if (auto built = backend.build_event_loop(); !built) {
    append_log("tray: building the window event loop failed: " + built.error());
    ready.send(false);
    return;
  }

  struct Item {
    std::string_view text;
    const char* short_name;
    std::string* id;
  };
  TrayMenuIds ids;
  const Item items[] = {{tray_item_open_dashboard, "open", &ids.open_dashboard},
                        {tray_item_view_logs, "logs", &ids.view_logs},
                        {tray_item_quit, "quit", &ids.quit}};
  for (const auto& item : items) {
    auto id = backend.append_menu_item(std::string(item.text));
    if (!id) {
      append_log(std::string("tray: appending the ") + item.short_name + " item to the menu failed: " + id.error());
      ready.send(false);
      return;
    }
    *item.id = std::move(*id);
  }

  if (auto icon = backend.build_icon(tray_icon_spec()); !icon) {
    append_log("tray: building the tray icon failed: " + icon.error());
    ready.send(false);
    return;
  }

  append_log(tray_icon_created_line);
  ready.send(true);

  TrayApp app(std::move(*quit), std::move(dashboard_url), std::move(log_file), std::move(ids), std::move(opener));
  quit.reset();
  try {
    auto ended = backend.run_event_loop([&] { app.handle_events(backend); });
    if (!ended) append_log("tray: the event loop exited with error: " + ended.error());
  } catch (...) {
    log_panic(std::current_exception());
  }
  // `app` goes here, and with it an unused quit sender: the wait ends.
}

}  // namespace

std::optional<TrayQuitSignal> spawn_tray(std::string dashboard_url, std::filesystem::path log_file,
                                         std::unique_ptr<TrayBackend> backend, UrlOpener opener) {
  auto [quit_sender, quit_signal] = make_tray_quit_channel();
  std::promise<bool> ready_promise;
  auto ready_future = ready_promise.get_future();
  auto ready = std::make_shared<ReadySender>(std::move(ready_promise));

  // Failing to start the thread throws: a fatal error of the caller.
  std::thread([quit = std::optional<TrayQuitSender>(std::move(quit_sender)), ready = std::move(ready),
               url = std::move(dashboard_url), log = std::move(log_file), backend = std::move(backend),
               opener = std::move(opener)]() mutable {
    try {
      run_tray(quit, *ready, std::move(url), std::move(log), *backend, std::move(opener));
    } catch (...) {
      log_panic(std::current_exception());
      ready->send(false);
    }
    // In this order: the sender (ending the wait if the tray ran), the
    // ready channel, then the backend, whose going removes the icon.
    quit.reset();
    ready.reset();
    backend.reset();
  }).detach();

  bool up = false;
  try {
    up = ready_future.get();
  } catch (const std::future_error&) {
    up = false;  // the thread ended without a word
  }
  if (!up) return std::nullopt;
  return quit_signal;
}

}  // namespace vantorelle
