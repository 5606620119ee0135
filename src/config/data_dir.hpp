#pragma once
// The data folder that holds every file the gateway reads or writes at run
// time, the one-time copy of the earlier product's folder into it, and where
// the log file lies inside it.

#include <filesystem>
#include <string_view>

namespace vantorelle {

// The ProgramData base: $ProgramData when set, else /var/lib for root and
// ${XDG_DATA_HOME:-~/.local/share} for other users. Computed on every call.
std::filesystem::path program_data_base();

// base/TALQ/Vantorelle. Every call creates the folder (mode 0700) and its
// missing parents; a failure to create is ignored.
std::filesystem::path data_dir();

// data_dir()/vantorelle.log (so it also creates the data folder).
std::filesystem::path log_file_path();

// While base/TALQ/Vantorelle has no app_config.json, copies every direct
// entry of base/TALQ/Corvexgrid whose extension is exactly "json" or "log"
// into it, replacing same-named files (copies are 0600). Each file appears
// whole or not at all. The old folder is only read. Every failure is silent
// and nothing is logged: it runs before the log is of any use.
void migrate_legacy_data_dir();

}  // namespace vantorelle
