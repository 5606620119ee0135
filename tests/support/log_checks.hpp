#pragma once
// What the gateway said: lines of its log file (in the data folder that a
// ScopedProgramData set) and entries of an event log, counted the ways tests
// look at them.

#include <cstddef>
#include <filesystem>
#include <string>

#include "config/event_log.hpp"

namespace vantorelle::test {

// Log lines equal to `line`, containing `text`, or beginning with `start`.
std::size_t count_log_lines(const std::string& line);
std::size_t count_log_lines_containing(const std::string& text);
std::size_t count_log_lines_starting(const std::string& start);

// Events whose message is `message`.
bool has_event(const EventLog& events, const std::string& message);
std::size_t count_events(const EventLog& events, const std::string& message);

// The lines of any text file (0 when it is not there): a child's own log.
std::size_t file_line_count(const std::filesystem::path& file);

}  // namespace vantorelle::test
