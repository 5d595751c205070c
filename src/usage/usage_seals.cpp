/*
 * Reads what tells whether a file is still the one scanned: its stat data, and hashes of both ends
 * of the part already read.
 */
#include <algorithm>
#include <cstdio>
#include <memory>
#include <string>

#include "platform/files.hpp"
#include "usage/usage_parts.hpp"

namespace pm::usage_parts {

FileMark stat_mark(const fs::path& p) {
  auto info = file_info(p);
  if (!info.ok()) return {};
  // The two zeros are the head and tail hashes, which scan_files fills from seal_of.
  return FileMark{info->size, info->mtime_ns, info->ctime_ns, info->inode, 0, 0};
}

std::uint64_t fnv1a(std::string_view bytes, std::uint64_t h) {
  for (unsigned char c : bytes) h = (h ^ c) * 0x100000001b3ull;
  return h;
}
namespace {

// How many bytes at each end of what was read a mark hashes.
constexpr std::uint64_t kSealBytes = 4096;

}  // namespace

std::optional<std::pair<std::uint64_t, std::uint64_t>> seal_of(const fs::path& p, std::uint64_t offset) {
  std::unique_ptr<std::FILE, FileCloser> f(std::fopen(p.c_str(), "rb"));
  if (!f) return std::nullopt;
  auto hash_at = [&](std::uint64_t at, std::size_t len) -> std::optional<std::uint64_t> {
    std::string buf(len, '\0');
    if (fseeko(f.get(), static_cast<off_t>(at), SEEK_SET) != 0) return std::nullopt;
    // A file now shorter than the offset gives no seal, not a hash of fewer bytes.
    if (std::fread(buf.data(), 1, len, f.get()) != len) return std::nullopt;
    return fnv1a(buf);
  };
  // At offset 10000 the tail covers bytes 5904 to 9999; at 100 both hashes cover the same 100
  // bytes.
  std::size_t len = static_cast<std::size_t>(std::min(offset, kSealBytes));
  auto head = hash_at(0, len);
  auto tail = hash_at(offset - len, len);
  if (!head || !tail) return std::nullopt;
  return std::pair{*head, *tail};
}

}  // namespace pm::usage_parts
