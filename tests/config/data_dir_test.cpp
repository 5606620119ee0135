/*
 * Tests where the program's data folder goes: under the ProgramData variable when it is set and
 * non-empty, otherwise under /var/lib for root, an absolute XDG_DATA_HOME, or HOME/.local/share.
 * ScopedProgramData and ScopedEnv each change the environment for one scope and restore it
 * afterwards, so the order of declarations decides which values a call sees.
 */
#include "config/data_dir.hpp"

#include <sys/stat.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include "support/scoped_program_data.hpp"

namespace vantorelle {
namespace {

namespace fs = std::filesystem;
using test::mode_of;
using test::read_file;
using test::ScopedProgramData;

// Sets or clears one variable for the lifetime of the object.
class ScopedEnv {
 public:
  // Saves the prior value before any change, so the destructor can restore it exactly or unset a
  // variable that was absent; a null value unsets the variable.
  ScopedEnv(const char* name, const char* value) : name_(name) {
    if (const char* old = std::getenv(name)) old_ = old;
    if (value != nullptr) {
      ::setenv(name, value, 1);
    } else {
      ::unsetenv(name);
    }
  }
  ~ScopedEnv() {
    if (old_) {
      ::setenv(name_, old_->c_str(), 1);
    } else {
      ::unsetenv(name_);
    }
  }

 private:
  // Holds the caller's pointer, not a copy, so the name must outlive the object; every caller here
  // passes a string literal.
  const char* name_;
  std::optional<std::string> old_;
};

TEST(DataDirTest, FolderLivesUnderProgramDataAndIsPrivate) {
  ScopedProgramData pd;
  const fs::path dir = data_dir();
  EXPECT_EQ(dir, pd.base() / "TALQ" / "Vantorelle");
  EXPECT_TRUE(fs::is_directory(dir));
  // data_dir creates the folder and gives it mode 0700, so only its owner can open it.
  EXPECT_EQ(mode_of(dir), 0700u);
  EXPECT_EQ(log_file_path(), dir / "vantorelle.log");

  // Never cached: a changed variable moves the folder at the next call.
  ScopedProgramData other;
  EXPECT_EQ(data_dir(), other.base() / "TALQ" / "Vantorelle");
}

TEST(DataDirTest, BaseWithoutProgramData) {
  ScopedEnv no_pd("ProgramData", nullptr);
  // For root, XDG_DATA_HOME and HOME are not consulted, so the rest of the test applies only to
  // other users.
  if (::geteuid() == 0) {
    EXPECT_EQ(program_data_base(), fs::path("/var/lib"));
    return;
  }
  {
    ScopedEnv xdg("XDG_DATA_HOME", "/srv/xdg");
    EXPECT_EQ(program_data_base(), fs::path("/srv/xdg"));
  }
  ScopedEnv home("HOME", "/home/op");
  // Unset, empty and relative values of XDG_DATA_HOME are all ignored and fall back to HOME.
  for (const char* xdg_value : {static_cast<const char*>(nullptr), "", "relative/xdg"}) {
    ScopedEnv xdg("XDG_DATA_HOME", xdg_value);
    EXPECT_EQ(program_data_base(), fs::path("/home/op/.local/share")) << (xdg_value ? xdg_value : "(unset)");
  }
}

// An empty value would otherwise put the data folder under the working folder.
TEST(DataDirTest, EmptyProgramDataCountsAsUnset) {
  fs::path unset;
  {
    ScopedEnv no_pd("ProgramData", nullptr);
    // The unset result depends on the user and environment running the test, so the empty case is
    // compared with it rather than with a fixed path.
    unset = program_data_base();
  }
  ScopedEnv empty("ProgramData", "");
  EXPECT_EQ(program_data_base(), unset);
}

}  // namespace
}  // namespace vantorelle
