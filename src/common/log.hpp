#pragma once
// The gateway's log: one plain text file, one line per message, no timestamp
// or level.
//
// The file is opened once and written by one writer thread of its own, so a
// caller (a runtime worker, libsrt's thread, the tray) only queues its line
// and never waits on the disk, and lines from concurrent callers never
// interleave. Lines queued before the file is opened are kept (a bounded
// number) and written once it is. Write errors are ignored: a line that
// cannot be written is lost. The writer follows the log's path: after the
// file has been deleted the next line starts a new one there, and after it
// has been moved (rotated) lines go to a new file at the path within a
// second.

#include <filesystem>
#include <string_view>

namespace vantorelle {

// Opens `path` for appending (created 0600) and sends every queued and later
// line there. A later call switches to the new file after the lines queued
// before it have gone to the old one.
void open_log(const std::filesystem::path& path);

// Queues the message as one line. Never blocks on I/O and never fails; when
// the writer has fallen far behind (a stalled disk), lines are dropped and
// their number is written once the writer catches up.
void append_log(std::string_view message);

// Returns once every line queued before the call has been written (or
// dropped). For the process's last moments and for tests reading the file.
void flush_log();

}  // namespace vantorelle
