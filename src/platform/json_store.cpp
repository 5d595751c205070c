#include "platform/json_store.hpp"

#include <mutex>

#include "core/text.hpp"
#include "platform/atomic.hpp"
#include "platform/files.hpp"
#include "platform/folders.hpp"

namespace pm {

namespace {
// Far more copies than anyone keeps; a bound so that a folder full of them cannot loop forever.
constexpr int kMaxCopies = 1000;

struct Record {
  std::mutex m;
  std::vector<SetAside> copies;
  std::function<void(const SetAside&)> listener;
};
Record& record() {
  static Record r;
  return r;
}

// False when this run kept that copy already.
bool remember(const SetAside& aside) {
  std::function<void(const SetAside&)> listener;
  {
    auto& r = record();
    std::lock_guard lock(r.m);
    for (const auto& c : r.copies)
      if (c.copy == aside.copy) return false;
    r.copies.push_back(aside);
    listener = r.listener;
  }
  if (listener) listener(aside);
  return true;
}
}  // namespace

std::vector<SetAside> set_aside_copies() {
  auto& r = record();
  std::lock_guard lock(r.m);
  return r.copies;
}

void on_set_aside(std::function<void(const SetAside&)> listener) {
  auto& r = record();
  std::lock_guard lock(r.m);
  r.listener = std::move(listener);
}

JsonStore::JsonStore(StoreWords words, bool makes_folder) : words_(std::move(words)), makes_folder_(makes_folder) {
  if (!words_.kept)
    words_.kept = [](const SetAside& a) {
      return a.file.filename().string() + " was unreadable: copied to " + a.copy.string() + " before rewriting it";
    };
  if (!words_.lost)
    words_.lost = [](const SetAside& a) {
      return "cannot keep a copy of the unreadable " + a.file.filename().string() + ": " + a.why;
    };
  if (!words_.cannot_create)
    words_.cannot_create = [](const std::error_code& ec) { return "cannot create: " + ec.message(); };
}

Loaded<std::string> JsonStore::read_text(const fs::path& file) const {
  Loaded<std::string> out;
  std::error_code ec;
  if (!fs::exists(file, ec)) {
    if (ec) {
      out.state = out.NotRead;
      out.problem = ec.message();
    }
    return out;
  }
  auto bytes = read_whole_file(file);
  if (!bytes.ok()) {
    out.state = out.NotRead;
    out.problem = bytes.error();
  } else if (!is_valid_utf8(*bytes)) {
    out.state = out.NotRead;
    out.problem = "stream did not contain valid UTF-8";
  } else {
    out.state = out.Read;
    out.value = bytes.release_value();
  }
  return out;
}

Result<fs::path> JsonStore::set_aside(const fs::path& file, const std::string& problem,
                                      const fs::path& copy_base) const {
  SetAside aside{file, {}, {}, problem};
  // A file set aside again unchanged (the registry, unreadable at every start until a save)
  // finds its copy rather than piling up new ones.
  auto bytes = read_whole_file(file);
  std::error_code ec;
  for (int n = 0; n < kMaxCopies; ++n) {
    fs::path copy = copy_base.empty() ? file : copy_base;
    // The second copy is `.bak.2`: `.bak` counts as the first.
    copy += n == 0 ? std::string(".bak") : ".bak." + std::to_string(n + 1);
    auto earlier = bytes.ok() ? read_whole_file(copy) : Result<std::string>(Err(""));
    if (!(earlier.ok() && *earlier == *bytes)) {
      ec.clear();
      fs::copy_file(file, copy, fs::copy_options::none, ec);  // never over an earlier copy
      if (ec == std::errc::file_exists) continue;
      if (ec) break;
    }
    aside.copy = copy;
    // A file read unreadable at start-up and set aside again at its first write: one record.
    if (remember(aside)) log::write(words_.level, words_.target, words_.kept(aside));
    return copy;
  }
  aside.why = ec.message();
  std::string text = words_.lost(aside);
  if (words_.log_lost) log::write(words_.level, words_.target, text);
  return Err(text);
}

Result<void> JsonStore::make_folder(const fs::path& file) const {
  if (!makes_folder_) return {};
  // The file's folder is a project's data folder: made inside the project's folder, which a
  // write never makes again once the person moved or deleted it.
  fs::path folder = file.parent_path();
  TRY(project_folder_present(folder.parent_path()));
  std::error_code ec;
  make_folders_below(folder.parent_path(), folder, ec);
  if (ec) return Err(words_.cannot_create(ec));
  return {};
}

Result<void> JsonStore::write(const fs::path& file, std::string_view bytes) {
  auto lock = locks_.lock(file.string());
  return write_atomic(file, bytes);
}

Result<void> JsonStore::write_worded(const fs::path& file, std::string_view bytes) const {
  auto w = write_atomic(file, bytes);
  if (!w.ok()) return Err("cannot write: " + w.error());
  return {};
}

Result<void> keep_unreadable_text(const fs::path& file, const fs::path& copy_base) {
  static JsonStore* texts = new JsonStore();
  auto loaded =
      texts->read<std::string>(file, [](std::string_view t) -> Result<std::string> { return std::string(t); });
  if (!loaded.unreadable()) return {};
  if (!copy_base.empty()) {
    std::error_code ec;
    fs::create_directories(copy_base.parent_path(), ec);
  }
  auto kept = texts->set_aside(file, loaded.problem, copy_base);
  if (!kept.ok()) return Err(kept.error());
  return {};
}

}  // namespace pm
