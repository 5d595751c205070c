#include "core/log.hpp"

#include <fmt/format.h>

#include <cstdio>
#include <ctime>
#include <mutex>
#include <string>

namespace pm::log {
namespace {

struct Logger {
  std::mutex m;
  std::FILE* file = nullptr;
  std::filesystem::path path;
  std::uintmax_t size = 0;
  bool to_stdout = true;
};

Logger& logger() {
  static Logger* l = new Logger();  // never destroyed: threads may log during exit
  return *l;
}

const char* level_name(Level l) {
  switch (l) {
    case Level::Error:
      return "ERROR";
    case Level::Warn:
      return "WARN";
    case Level::Info:
      return "INFO";
    case Level::Debug:
      return "DEBUG";
    case Level::Trace:
      return "TRACE";
  }
  return "?";
}

void reopen_empty(Logger& l) {
  if (l.file) std::fclose(l.file);
  std::error_code ec;
  std::filesystem::remove(l.path, ec);
  l.file = std::fopen(l.path.c_str(), "ab");
  l.size = 0;
}

}  // namespace

Result<void> init(const std::filesystem::path& folder) {
  std::error_code ec;
  std::filesystem::create_directories(folder, ec);
  if (ec) return Err("cannot create the log folder " + folder.string() + ": " + ec.message());
  Logger& l = logger();
  std::lock_guard lock(l.m);
  if (l.file) std::fclose(l.file);
  l.path = folder / "pellow-marsk.log";
  auto size = std::filesystem::file_size(l.path, ec);
  if (!ec && size >= kMaxFileBytes) {
    std::filesystem::remove(l.path, ec);
    size = 0;
  }
  l.file = std::fopen(l.path.c_str(), "ab");
  if (!l.file) return Err("cannot open the log file " + l.path.string());
  l.size = ec ? 0 : size;
  return {};
}

void close() {
  Logger& l = logger();
  std::lock_guard lock(l.m);
  if (l.file) std::fclose(l.file);
  l.file = nullptr;
}

bool enabled(Level level) { return level <= Level::Warn; }

void set_stdout(bool on) {
  Logger& l = logger();
  std::lock_guard lock(l.m);
  l.to_stdout = on;
}

std::filesystem::path file_path() {
  Logger& l = logger();
  std::lock_guard lock(l.m);
  return l.path;
}

void write(Level level, std::string_view target, std::string_view message) {
  if (!enabled(level)) return;
  std::time_t now = std::time(nullptr);
  std::tm tm{};
  gmtime_r(&now, &tm);
  std::string line =
      fmt::format("[{:04}-{:02}-{:02}][{:02}:{:02}:{:02}][{}][{}] {}\n", tm.tm_year + 1900, tm.tm_mon + 1, tm.tm_mday,
                  tm.tm_hour, tm.tm_min, tm.tm_sec, target, level_name(level), message);
  Logger& l = logger();
  std::lock_guard lock(l.m);
  if (l.to_stdout) {
    std::fwrite(line.data(), 1, line.size(), stdout);
    std::fflush(stdout);
  }
  if (!l.file) return;
  if (l.size > 0 && l.size + line.size() > kMaxFileBytes) reopen_empty(l);
  if (!l.file) return;
  std::fwrite(line.data(), 1, line.size(), l.file);
  std::fflush(l.file);
  l.size += line.size();
}

}  // namespace pm::log
