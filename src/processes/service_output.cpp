// Output capture: one reader per pipe turns bytes into lines for the buffer (escape sequences
// kept, for the page's colours), the log file (cleaned) and the port detection.

#include <cstring>

#include "core/app.hpp"
#include "core/commands.hpp"
#include "core/log.hpp"
#include "platform/files.hpp"
#include "platform/process.hpp"
#include "processes/command_bodies.hpp"
#include "processes/services.hpp"

namespace pm {

namespace {
constexpr const char* kTarget = "app_lib::services";
constexpr std::size_t kLogFlushBytes = 64 * 1024;
}  // namespace

// The log file of one start, shared by its two readers. Lines are gathered and written in
// blocks; a reader writes out what is pending whenever it is about to wait for its pipe, so the
// file is current whenever the service is quiet.
struct LogFile {
  std::mutex m;
  FileHandle file;
  std::string pending;

  ~LogFile() { flush_locked(); }
  void flush_locked() {
    // A failed write loses these lines, never the service's output.
    if (file.is_open()) (void)write_all(file, pending);
    pending.clear();
  }
};

void reader_done(OutputBuffer& buffer) {
  std::lock_guard lock(buffer.m);
  if (--buffer.open_readers == 0) {
    for (auto& note : buffer.end_notes) buffer.push(std::move(note));
    buffer.end_notes.clear();
  }
}

void OutputBuffer::push(std::string line) {
  if (lines.size() >= kMaxLines) {
    // Reuse the oldest line's storage when it is not oversized.
    std::string old = std::move(lines.front());
    lines.pop_front();
    if (old.capacity() <= 4096 && old.capacity() >= line.size()) {
      old.assign(line);
      line = std::move(old);
    }
  }
  lines.push_back(std::move(line));
}

std::string strip_ansi(std::string_view t) {
  std::string out;
  out.reserve(t.size());
  std::size_t i = 0, n = t.size();
  while (i < n) {
    const char* esc = static_cast<const char*>(std::memchr(t.data() + i, 0x1B, n - i));
    if (!esc) {
      out.append(t.substr(i));
      break;
    }
    std::size_t e = static_cast<std::size_t>(esc - t.data());
    out.append(t.substr(i, e - i));
    if (e + 1 >= n) break;  // a lone ESC at the end
    char kind = t[e + 1];
    std::size_t j = e + 2;
    if (kind == '[') {
      while (j < n && !(t[j] >= '@' && t[j] <= '~')) ++j;
      i = j < n ? j + 1 : n;
    } else if (kind == ']') {
      std::size_t end = n;
      while (j < n) {
        if (t[j] == '\a') {
          end = j + 1;
          break;
        }
        if (t[j] == 0x1B) {
          end = j + 2 <= n ? j + 2 : n;
          break;
        }
        ++j;
      }
      i = end;
    } else {
      // ESC and the one character after it; a multi-byte character goes whole.
      std::size_t len = 1;
      auto c = static_cast<unsigned char>(kind);
      if (c >= 0xF0)
        len = 4;
      else if (c >= 0xE0)
        len = 3;
      else if (c >= 0xC0)
        len = 2;
      i = std::min(n, e + 1 + len);
    }
  }
  return out;
}

std::optional<std::uint16_t> detect_port(std::string_view line) {
  for (std::string_view prefix : {"localhost:", "127.0.0.1:", "0.0.0.0:"}) {
    auto at = line.find(prefix);
    if (at == std::string_view::npos) continue;
    std::size_t i = at + prefix.size();
    std::uint32_t v = 0;
    std::size_t digits = 0;
    bool too_big = false;
    while (i < line.size() && line[i] >= '0' && line[i] <= '9') {
      v = v * 10 + static_cast<std::uint32_t>(line[i] - '0');
      if (v > 65535) too_big = true, v = 65536;
      ++digits, ++i;
    }
    if (digits > 0 && !too_big && v != 0) return static_cast<std::uint16_t>(v);
  }
  return std::nullopt;
}

bool plain_file_name(std::string_view id) {
  if (id == "." || id == "..") return false;
  for (char c : id)
    if (c == '/' || c == '\\' || c == '\0') return false;
  return true;
}

std::shared_ptr<LogFile> open_service_log(const fs::path& logs, const std::string& id) {
  std::error_code ec;
  fs::rename(logs / (id + ".log"), logs / (id + ".prev.log"), ec);  // a failure is ignored
  auto file = open_truncated(logs / (id + ".log"), 0644);
  if (!file.ok()) return nullptr;
  auto f = std::make_shared<LogFile>();
  f->file = file.release_value();
  return f;
}

void append_service_line(Supervisor& sup, const std::string& key, const std::string& text) {
  std::lock_guard lock(sup.buffers_m);
  auto it = sup.buffers.find(key);
  if (it == sup.buffers.end()) return;
  std::lock_guard bl(it->second->m);
  it->second->push("\xE2\x80\x94 " + text);
}

void append_end_line(Supervisor& sup, const std::string& key, const std::string& text) {
  std::lock_guard lock(sup.buffers_m);
  auto it = sup.buffers.find(key);
  if (it == sup.buffers.end()) return;
  std::lock_guard bl(it->second->m);
  if (it->second->open_readers > 0) {
    if (it->second->end_notes.empty()) it->second->end_note_at = now_ms();
    it->second->end_notes.push_back("\xE2\x80\x94 " + text);
  } else
    it->second->push("\xE2\x80\x94 " + text);
}

void wait_output_drained(Supervisor& sup, const std::string& key) {
  std::shared_ptr<OutputBuffer> buffer;
  {
    std::lock_guard lock(sup.buffers_m);
    auto it = sup.buffers.find(key);
    if (it == sup.buffers.end()) return;
    buffer = it->second;
  }
  const auto until = std::chrono::steady_clock::now() + std::chrono::milliseconds(OutputBuffer::kEndNoteWaitMs);
  for (;;) {
    {
      std::lock_guard bl(buffer->m);
      if (buffer->open_readers == 0) return;
    }
    if (std::chrono::steady_clock::now() >= until || sup.sleep_or_closing(std::chrono::milliseconds(10))) return;
  }
}

std::vector<std::string> service_logs(Supervisor& sup, const std::string& project_id, const std::string& service_id) {
  auto key = service_key(project_id, service_id);
  std::lock_guard lock(sup.buffers_m);
  auto it = sup.buffers.find(key);
  if (it == sup.buffers.end()) return {};
  OutputBuffer& b = *it->second;
  std::lock_guard bl(b.m);
  if (!b.end_notes.empty() && now_ms() - b.end_note_at >= OutputBuffer::kEndNoteWaitMs) {
    for (auto& note : b.end_notes) b.push(std::move(note));
    b.end_notes.clear();
  }
  return {b.lines.begin(), b.lines.end()};
}

void service_line_reader(AppHandle app, int fd, std::shared_ptr<OutputBuffer> buffer, std::shared_ptr<LogFile> logf,
                         std::shared_ptr<PortCell> port, std::string key) {
  proc::LineReader reader(fd);
  std::string bytes;
  bool port_known = false;
  for (;;) {
    if (reader.buffer_empty() && logf) {
      // About to wait on the pipe: what we have is on disk before we sleep.
      std::lock_guard lock(logf->m);
      logf->flush_locked();
    }
    if (!reader.next(bytes)) break;
    std::size_t end = bytes.size();
    while (end > 0 && (bytes[end - 1] == '\r' || bytes[end - 1] == '\n')) --end;
    std::string text = proc::decode_output_line(std::string_view(bytes).substr(0, end));
    // Only the final state of a line redrawn in place (progress counters) is kept.
    auto cr = text.rfind('\r');
    if (cr != std::string::npos) text.erase(0, cr + 1);
    std::string clean = strip_ansi(text);

    if (!port_known) {
      bool empty;
      {
        std::lock_guard lock(port->m);
        empty = !port->port;
      }
      if (!empty) {
        port_known = true;
      } else if (auto p = detect_port(clean)) {
        {
          std::lock_guard lock(port->m);
          port->port = *p;
        }
        port_known = true;
        log::info(kTarget, "[service " + key + "] port seen: " + std::to_string(*p));
      }
    }
    {
      std::lock_guard lock(buffer->m);
      buffer->push(std::move(text));
    }
    if (logf) {
      std::lock_guard lock(logf->m);
      logf->pending.append(clean);
      logf->pending.push_back('\n');
      if (logf->pending.size() >= kLogFlushBytes) logf->flush_locked();
    }
  }
  if (logf) {
    std::lock_guard lock(logf->m);
    logf->flush_locked();
  }
  reader_done(*buffer);
  (void)app->emit("service://ended", ojson(key));
}

Result<ojson> service_logs_command(Args& a) {
  auto sup = TRY(a.state<Supervisor>("sup"));
  auto id = TRY(a.str("projectId"));
  auto sid = TRY(a.str("serviceId"));
  return ojson(service_logs(*sup, id, sid));
}

}  // namespace pm
