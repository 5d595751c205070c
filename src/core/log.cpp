#include "core/log.hpp"

#include <fmt/format.h>

#include <algorithm>
#include <condition_variable>
#include <cstdio>
#include <ctime>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <unordered_map>

namespace pm::log {
namespace {

using Clock = std::chrono::steady_clock;

// A record written word for word again within its minute is only counted; the count goes out
// with the next such record past the minute, or on its own once the minute is over.
struct Fold {
  Clock::time_point since;
  Level level;
  std::size_t more = 0;
};

// Causes followed at once: past this, new ones are written unfolded rather than held.
constexpr std::size_t kMaxFolds = 512;

// What one outside source wrote in its minute, and what it was refused.
struct SourceCap {
  Clock::time_point since;
  int written = 0;
  std::size_t held = 0;
  std::string target;  // of the last record held back
};
// Sources followed at once; past this, new ones share one allowance.
constexpr std::size_t kMaxSources = 512;

struct Logger {
  std::mutex m;
  std::FILE* file = nullptr;
  std::filesystem::path path;
  std::uintmax_t size = 0;
  bool to_stdout = true;
  std::chrono::milliseconds window{60000};
  std::unordered_map<std::string, Fold> folds;  // key: target, a NUL, the message
  std::unordered_map<std::string, SourceCap> sources;
  Clock::time_point last_sweep{};
  // Writes the counts of minutes that end while nothing else is logged: without it a flood
  // followed by quiet would keep its count until the next record, or lose it at the exit.
  std::condition_variable wake;
  bool keeper = false;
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

// The full file becomes the older one (replacing the one before) and a new file is begun.
void roll_over(Logger& l) {
  if (l.file) std::fclose(l.file);
  std::error_code ec;
  std::filesystem::rename(l.path, l.path.parent_path() / kOlderFileName, ec);
  if (ec) std::filesystem::remove(l.path, ec);
  l.file = std::fopen(l.path.c_str(), "ab");
  l.size = 0;
}

std::string format_line(Level level, std::string_view target, std::string_view message, std::size_t more) {
  std::time_t now = std::time(nullptr);
  std::tm tm{};
  gmtime_r(&now, &tm);
  std::string line = fmt::format("[{:04}-{:02}-{:02}][{:02}:{:02}:{:02}][{}][{}] {}", tm.tm_year + 1900, tm.tm_mon + 1,
                                 tm.tm_mday, tm.tm_hour, tm.tm_min, tm.tm_sec, escape_controls(target),
                                 level_name(level), escape_controls(message));
  if (more > 0) line += fmt::format(" (répété {} fois de plus dans la minute)", more);
  line += '\n';
  return line;
}

void put(Logger& l, const std::string& line) {
  if (l.to_stdout) {
    std::fwrite(line.data(), 1, line.size(), stdout);
    std::fflush(stdout);
  }
  if (!l.file) return;
  if (l.size > 0 && l.size + line.size() > kMaxFileBytes) roll_over(l);
  if (!l.file) return;
  std::fwrite(line.data(), 1, line.size(), l.file);
  std::fflush(l.file);
  l.size += line.size();
}

std::string held_line(std::string_view source, const SourceCap& cap) {
  return format_line(Level::Warn, cap.target,
                     fmt::format("[{}] {} autre{} ligne{} retenue{} dans la minute", source, cap.held,
                                 cap.held > 1 ? "s" : "", cap.held > 1 ? "s" : "", cap.held > 1 ? "s" : ""),
                     0);
}

// Writes the counts of minutes that are over and forgets their causes; `all` at the end.
void sweep(Logger& l, Clock::time_point now, bool all) {
  for (auto it = l.sources.begin(); it != l.sources.end();) {
    if (!all && now - it->second.since < l.window) {
      ++it;
      continue;
    }
    if (it->second.held > 0) put(l, held_line(it->first, it->second));
    it = l.sources.erase(it);
  }
  for (auto it = l.folds.begin(); it != l.folds.end();) {
    if (!all && now - it->second.since < l.window) {
      ++it;
      continue;
    }
    if (it->second.more > 0) {
      std::string_view key = it->first;
      auto cut = key.find('\0');
      put(l, format_line(it->second.level, key.substr(0, cut), key.substr(cut + 1), it->second.more));
    }
    it = l.folds.erase(it);
  }
  l.last_sweep = now;
}

// When the first minute holding a count is over; none when nothing is held.
std::optional<Clock::time_point> next_count_due(const Logger& l) {
  std::optional<Clock::time_point> due;
  auto consider = [&](Clock::time_point since) {
    if (!due || since + l.window < *due) due = since + l.window;
  };
  for (const auto& [_, cap] : l.sources)
    if (cap.held > 0) consider(cap.since);
  for (const auto& [_, fold] : l.folds)
    if (fold.more > 0) consider(fold.since);
  return due;
}

void keep_counts() {
  Logger& l = logger();
  std::unique_lock lock(l.m);
  for (;;) {
    if (auto due = next_count_due(l))
      l.wake.wait_until(lock, *due);
    else
      l.wake.wait(lock);
    sweep(l, Clock::now(), false);
  }
}

// Called with the lock held when a record was held back: the first count of a minute wakes the
// keeper (started on first use), which sleeps until the count is due.
void count_due(Logger& l, std::size_t count) {
  if (count != 1) return;
  if (!l.keeper) {
    l.keeper = true;
    std::thread(keep_counts).detach();  // never joined: like the logger, it lives to the end
  }
  l.wake.notify_one();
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
    std::filesystem::rename(l.path, folder / kOlderFileName, ec);
    if (ec) std::filesystem::remove(l.path, ec);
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
  sweep(l, Clock::now(), true);
  if (l.file) std::fclose(l.file);
  l.file = nullptr;
}

void flush_counts() {
  Logger& l = logger();
  std::lock_guard lock(l.m);
  sweep(l, Clock::now(), true);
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

void set_fold_window_for_tests(std::chrono::milliseconds window) {
  Logger& l = logger();
  std::lock_guard lock(l.m);
  l.window = window;
  l.wake.notify_one();
}

std::string escape_controls(std::string_view text) {
  static constexpr char kHex[] = "0123456789abcdef";
  std::string out;
  out.reserve(text.size());
  for (char ch : text) {
    auto c = static_cast<unsigned char>(ch);
    if (c >= 0x20 && c != 0x7f) {
      out += ch;
    } else if (c == '\t') {
      out += ch;
    } else if (c == '\n') {
      out += "\\n";
    } else if (c == '\r') {
      out += "\\r";
    } else {
      out += "\\x";
      out += kHex[c >> 4];
      out += kHex[c & 15];
    }
  }
  return out;
}

namespace {

void write_record(Level level, std::string_view target, std::string_view message, const std::string* source) {
  if (!enabled(level)) return;
  // Warnings carry what outside parties sent (a method name, an address): one of them must not
  // fill the file. Cut on a character boundary.
  std::string cut;
  if (level == Level::Warn && message.size() > kMaxWarning) {
    std::size_t n = kMaxWarning;
    while (n > 0 && (static_cast<unsigned char>(message[n]) & 0xC0) == 0x80) --n;
    cut.assign(message.substr(0, n)).append("\u2026");
    message = cut;
  }
  auto now = Clock::now();
  Logger& l = logger();
  std::lock_guard lock(l.m);
  if (now - l.last_sweep >= std::min<Clock::duration>(l.window, std::chrono::seconds(1))) sweep(l, now, false);
  std::string key;
  key.reserve(target.size() + 1 + message.size());
  key.append(target).append(1, '\0').append(message);
  std::size_t more = 0;
  // Only warnings fold: they are what outside input provokes; an error (a crash) always goes out.
  if (level != Level::Warn) {
    put(l, format_line(level, target, message, 0));
    return;
  }
  auto fold = l.folds.find(key);
  if (fold != l.folds.end() && now - fold->second.since < l.window) {
    count_due(l, ++fold->second.more);
    return;
  }
  // A source past its allowance is only counted, whatever the text.
  if (source) {
    std::string name = l.sources.size() < kMaxSources || l.sources.count(*source) ? *source : "autres sources";
    auto [it, fresh] = l.sources.try_emplace(name, SourceCap{now, 0, 0, {}});
    SourceCap& cap = it->second;
    if (!fresh && now - cap.since >= l.window) {
      if (cap.held > 0) put(l, held_line(name, cap));
      cap = SourceCap{now, 0, 0, {}};
    }
    if (cap.written >= kRecordsPerSource) {
      count_due(l, ++cap.held);
      cap.target = std::string(target);
      return;
    }
    ++cap.written;
  }
  if (fold != l.folds.end()) {
    more = fold->second.more;
    fold->second = Fold{now, level, 0};
  } else if (l.folds.size() < kMaxFolds) {
    l.folds.emplace(std::move(key), Fold{now, level, 0});
  }
  put(l, format_line(level, target, message, more));
}

}  // namespace

void write(Level level, std::string_view target, std::string_view message) {
  write_record(level, target, message, nullptr);
}

void warn_from(std::string_view source, std::string_view target, std::string_view message) {
  std::string name(source);
  write_record(Level::Warn, target, message, &name);
}

}  // namespace pm::log
