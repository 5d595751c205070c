/*
 * Replaces a file's content through a temporary file in the same folder that is renamed over the
 * target; a separate helper encodes bytes as base64. write_atomic draws a name from the
 * process-wide counter for each creation attempt, then sets the mode, writes, syncs, closes and
 * renames in that order. A failure on the way removes the temporary file.
 */
#include "platform/atomic.hpp"

#include <unistd.h>

#include <atomic>

#include "core/text.hpp"
#include "platform/files.hpp"

namespace pm {
namespace {

std::atomic<std::uint64_t> g_counter{0};

}  // namespace

// For app.env, process 42 and counter 7 this gives .app.env.42-7.tmp; process id and counter keep
// concurrent writers apart.
std::string atomic_temp_name(const std::filesystem::path& path, std::uint64_t counter) {
  std::string name = path.has_filename() ? lossy_utf8(path.filename().string()) : "file";
  return "." + name + "." + std::to_string(::getpid()) + "-" + std::to_string(counter) + ".tmp";
}

std::uint64_t atomic_write_counter() { return g_counter.load(); }

Result<void> write_atomic(const std::filesystem::path& path, std::string_view bytes, unsigned new_file_mode) {
  // A file already standing under the temporary name (planted, or left by a crash) is never
  // reused or followed: the exclusive create fails and the next counter value is tried.
  auto created =
      create_new_file([&](int) { return path.parent_path() / atomic_temp_name(path, g_counter.fetch_add(1)); }, 100,
                      new_file_mode & 07777);
  if (!created.ok()) return created.release_error();
  FileHandle& file = created->file;
  const std::filesystem::path& tmp = created->path;

  auto fail = [&](Error e) -> Result<void> {
    (void)file.close();
    (void)remove_file(tmp);
    return e;
  };

  // Keep the target's permission bits (an environment file made private stays private).
  if (auto target = file_info(path); target.ok() && target->kind == FileKind::Regular) {
    // Done before any byte is written, so private content does not stand under wider bits in the
    // meantime.
    if (auto r = set_mode(file, target->mode); !r.ok()) return fail(r.release_error());
  }
  if (auto r = write_all(file, bytes); !r.ok()) return fail(r.release_error());
  // Synced before the rename, or a crash could leave the target's name on incomplete content.
  if (auto r = sync_file(file); !r.ok()) return fail(r.release_error());
  if (auto r = file.close(); !r.ok()) return fail(r.release_error());
  if (auto r = rename_file(tmp, path); !r.ok()) return fail(r.release_error());
  sync_folder(path.parent_path());
  return {};
}

std::string base64_encode(std::string_view bytes) {
  static constexpr char kAlphabet[] = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/";
  std::string out;
  out.reserve(4 * ((bytes.size() + 2) / 3));
  std::size_t i = 0;
  // Without the cast a byte of 0x80 or more could turn negative and spoil the neighbouring bits.
  auto b = [&](std::size_t k) { return static_cast<unsigned char>(bytes[k]); };
  for (; i + 3 <= bytes.size(); i += 3) {
    unsigned v = (b(i) << 16) | (b(i + 1) << 8) | b(i + 2);
    out += kAlphabet[(v >> 18) & 63];
    out += kAlphabet[(v >> 12) & 63];
    out += kAlphabet[(v >> 6) & 63];
    out += kAlphabet[v & 63];
  }
  std::size_t rest = bytes.size() - i;
  // The missing low bits count as zero and "=" fills the group to four: "M" gives TQ== and "Ma"
  // gives TWE=.
  if (rest == 1) {
    unsigned v = b(i) << 16;
    out += kAlphabet[(v >> 18) & 63];
    out += kAlphabet[(v >> 12) & 63];
    out += "==";
  } else if (rest == 2) {
    unsigned v = (b(i) << 16) | (b(i + 1) << 8);
    out += kAlphabet[(v >> 18) & 63];
    out += kAlphabet[(v >> 12) & 63];
    out += kAlphabet[(v >> 6) & 63];
    out += '=';
  }
  return out;
}

}  // namespace pm
