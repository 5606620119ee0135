#include "platform/desktop.hpp"

#include <utility>
#include <vector>

#include <boost/asio/awaitable.hpp>

#include "common/child_process.hpp"
#include "common/task.hpp"
#include "common/log.hpp"

namespace vantorelle {

namespace {

Expected<ChildProcess, std::error_code> start_opener(const std::string& target) {
  // The opener may be started from the tray's thread and may still be
  // handing over to the browser as the gateway ends.
  auto child =
      ChildProcess::spawn("xdg-open", {target}, SpawnOptions{.environment = std::nullopt, .outlives_gateway = true});
  if (!child) append_log("couldn't open " + target + ": " + child.error().message());
  return child;
}

boost::asio::awaitable<void> reap(ChildProcess child) { (void)co_await child.async_wait_exit(); }

}  // namespace

void open_url(const boost::asio::any_io_executor& executor, const std::string& target) {
  auto child = start_opener(target);
  if (child) spawn_task(executor, "open", reap(std::move(*child)));
}

void open_url_detached(const std::string& target) {
  auto child = start_opener(target);
  if (child) child->release();
}

void show_error_box(const std::string& title, const std::string& text) {
  // Markup off: the text is shown as it stands.
  auto child = ChildProcess::spawn("zenity", {"--error", "--no-markup", "--title=" + title, "--text=" + text},
                                   SpawnOptions{.environment = std::nullopt, .outlives_gateway = true});
  if (child) child->release();
}

}  // namespace vantorelle
