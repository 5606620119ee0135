/*
 * Counts lines of the current data folder's log file, matching entries of an EventLog, and newline
 * characters of any file. Every call reads everything again from the start.
 */
#include "support/log_checks.hpp"

#include <algorithm>
#include <vector>

#include "support/scoped_program_data.hpp"

namespace vantorelle::test {

namespace {

// Each count reads the whole log afresh, so counts taken one after another may differ while the
// gateway is still writing.
template <typename Matches>
std::size_t count_log_lines_where(Matches matches) {
  const std::vector<std::string> lines = log_lines();
  return static_cast<std::size_t>(std::count_if(lines.begin(), lines.end(), matches));
}

}  // namespace

std::size_t count_log_lines(const std::string& line) {
  return count_log_lines_where([&](const std::string& l) { return l == line; });
}

std::size_t count_log_lines_containing(const std::string& text) {
  return count_log_lines_where([&](const std::string& l) { return l.find(text) != std::string::npos; });
}

std::size_t count_log_lines_starting(const std::string& start) {
  // rfind with position 0 only looks for a match at the very start, so this is a prefix test.
  return count_log_lines_where([&](const std::string& l) { return l.rfind(start, 0) == 0; });
}

bool has_event(const EventLog& events, const std::string& message) { return count_events(events, message) > 0; }

std::size_t count_events(const EventLog& events, const std::string& message) {
  const auto all = events.snapshot();
  return static_cast<std::size_t>(
      std::count_if(all.begin(), all.end(), [&](const EventEntry& e) { return e.message == message; }));
}

std::size_t file_line_count(const std::filesystem::path& file) {
  if (!std::filesystem::exists(file)) return 0;
  const std::string text = read_file(file);
  // Only newline characters are counted: "a\nb" gives 1, because a last line with no newline is
  // not counted.
  return static_cast<std::size_t>(std::count(text.begin(), text.end(), '\n'));
}

}  // namespace vantorelle::test
