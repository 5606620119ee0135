#pragma once
// Opening a URL or a file in the desktop's default program, and the error
// box, through the desktop's own tools. Each target travels as one argument
// of an argument vector: no shell ever sees it.

#include <string>

#include <boost/asio/any_io_executor.hpp>

namespace vantorelle {

// Starts `xdg-open target` and reaps it on the runtime when it ends. A
// failure to start is logged; nothing waits for the program.
void open_url(const boost::asio::any_io_executor& executor, const std::string& target);

// The same for a process that is about to exit: the opener is let go.
void open_url_detached(const std::string& target);

// Shows an error box with `zenity --error` when it is installed, without
// waiting for it to be closed; without zenity only the log line remains.
void show_error_box(const std::string& title, const std::string& text);

}  // namespace vantorelle
