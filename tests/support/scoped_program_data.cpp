/*
 * Creates a unique temporary folder, points ProgramData at it and reopens the log under its data
 * folder. The destructor flushes the log, restores or unsets ProgramData, and removes the folder.
 * The free helpers flush the log before reading it, so pending lines are on disk.
 */
#include "support/scoped_program_data.hpp"

#include "common/log.hpp"
#include "config/data_dir.hpp"

#include <sys/stat.h>

#include <cstdlib>
#include <fstream>
#include <iterator>
#include <stdexcept>
#include <system_error>

namespace vantorelle::test {

ScopedProgramData::ScopedProgramData() {
  // mkdtemp replaces the XXXXXX in place, so the buffer must be writable.
  std::string tmpl = (std::filesystem::temp_directory_path() / "vantorelle-test-XXXXXX").string();
  if (::mkdtemp(tmpl.data()) == nullptr) throw std::runtime_error("mkdtemp failed");
  base_ = tmpl;
  // Kept so the destructor can put the old value back.
  if (const char* old = std::getenv("ProgramData")) previous_ = old;
  ::setenv("ProgramData", base_.c_str(), 1);
  // Set before the test starts any thread: from here on, the log goes to
  // this test's own folder.
  open_log(data_folder() / "vantorelle.log");
}

ScopedProgramData::~ScopedProgramData() {
  // Flushed while the folder holding the log still exists.
  flush_log();
  if (previous_) {
    ::setenv("ProgramData", previous_->c_str(), 1);
  } else {
    ::unsetenv("ProgramData");
  }
  std::error_code ec;
  // The error_code form keeps the destructor from throwing.
  std::filesystem::remove_all(base_, ec);
}

std::string read_file(const std::filesystem::path& path) {
  std::ifstream in(path, std::ios::binary);
  if (!in) throw std::runtime_error("cannot read " + path.string());
  return {std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>()};
}

void write_file(const std::filesystem::path& path, const std::string& text) {
  std::ofstream out(path, std::ios::binary | std::ios::trunc);
  out << text;
  // The flush result makes a failed write throw instead of passing silently.
  if (!out.flush()) throw std::runtime_error("cannot write " + path.string());
}

unsigned mode_of(const std::filesystem::path& path) {
  struct stat st {};
  if (::stat(path.c_str(), &st) != 0) return 0;
  // Keeps the permission, setuid, setgid and sticky bits and drops the file type: a folder with
  // mode 040755 gives 0755.
  return st.st_mode & 07777;
}

std::string log_text() {
  flush_log();
  std::error_code ec;
  // A missing log yields "" instead of read_file throwing.
  if (!std::filesystem::exists(log_file_path(), ec)) return {};
  return read_file(log_file_path());
}

void clear_log() {
  flush_log();
  std::error_code ec;
  // Removing and then reopening makes the next lines start a new file.
  std::filesystem::remove(log_file_path(), ec);
  open_log(log_file_path());
}

std::vector<std::string> log_lines() {
  std::vector<std::string> lines;
  flush_log();
  std::istringstream in(vantorelle::test::log_text());
  for (std::string line; std::getline(in, line);) lines.push_back(line);
  return lines;
}

}  // namespace vantorelle::test
