#pragma once
// The program's log: level Warn, records to standard output and to logs/pellow-marsk.log in the
// local data folder, which starts over when it would pass 40,000 bytes, the full file kept beside
// it as pellow-marsk.log.1. A warning repeated word for word is written once a minute with a count,
// so that a flood from outside can neither fill the file nor push out what came before. Records
// that an outside party causes (a page, an agent, a local client) are also capped per source,
// whatever their text. Control bytes are written escaped: a record is one line.

#include <chrono>
#include <cstdint>
#include <filesystem>
#include <string>
#include <string_view>

#include "core/result.hpp"

namespace pm::log {

enum class Level { Error, Warn, Info, Debug, Trace };

inline constexpr std::uintmax_t kMaxFileBytes = 40000;
// The one older file, replaced at each roll-over.
inline constexpr const char* kOlderFileName = "pellow-marsk.log.1";

// Opens (or starts anew) the log file in `folder`, creating the folder. Until then records go to
// standard output only.
Result<void> init(const std::filesystem::path& folder);
// Detaches the file (tests point successive apps at different folders).
void close();
// Writes the counts of records held back so far, their minutes not over yet (at the exit).
void flush_counts();
bool enabled(Level level);
void write(Level level, std::string_view target, std::string_view message);
// A warning caused by an outside party named by `source`: each source writes at most
// kRecordsPerSource records a minute; past them its records are only counted, and one line says
// how many were held back once the minute is over, whether or not anything is logged after it.
inline constexpr int kRecordsPerSource = 4;
// A warning's text past this many bytes is cut (with "…"): warnings quote outside input.
inline constexpr std::size_t kMaxWarning = 2000;
void warn_from(std::string_view source, std::string_view target, std::string_view message);
// `text` with its control bytes written as \n, \r or \xNN (tabs kept).
std::string escape_controls(std::string_view text);
// Standard output is on by default; tests turn it off to keep their output readable.
void set_stdout(bool on);
std::filesystem::path file_path();
// Tests shorten the minute over which identical records are folded.
void set_fold_window_for_tests(std::chrono::milliseconds window);

inline void error(std::string_view target, std::string_view message) { write(Level::Error, target, message); }
inline void warn(std::string_view target, std::string_view message) { write(Level::Warn, target, message); }
inline void info(std::string_view target, std::string_view message) { write(Level::Info, target, message); }

}  // namespace pm::log
