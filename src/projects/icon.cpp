#include "projects/icon.hpp"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <cstring>

#include "platform/atomic.hpp"
#include "core/commands.hpp"
#include "platform/files.hpp"
#include "images/images.hpp"
#include "core/keyed_lock.hpp"
#include "core/runtime.hpp"
#include "core/text.hpp"

namespace pm {

const char* const kShellProjectFolder = "src-tauri";

namespace {

constexpr const char* kCustomNames[] = {"icon.svg", "icon.png", "icon.ico", "icon.jpg"};

// Picks of one project are serialised: each replaces the whole set of custom icon files.
KeyedLock g_icon_folders;
std::atomic<std::uint64_t> g_temp_counter{0};

std::vector<std::string> candidates() {
  std::vector<std::string> c;
  for (const char* n : kCustomNames) c.push_back(std::string(kDataFolderName) + "/" + n);
  c.push_back(std::string(kShellProjectFolder) + "/icons/128x128.png");
  for (const char* n :
       {"public/favicon.svg", "public/logo.svg", "public/icon.svg", "public/favicon.png", "public/icon.png",
        "public/apple-touch-icon.png", "public/favicon.ico", "static/favicon.svg", "static/favicon.png",
        "static/favicon.ico", "favicon.ico", "favicon.png", "logo.svg", "src/assets/logo.svg"})
    c.push_back(n);
  return c;
}

std::optional<std::string> read_all(const fs::path& p) {
  auto r = read_whole_file(p);
  if (!r.ok()) return std::nullopt;
  return r.release_value();
}

std::optional<std::string> candidate_url(const fs::path& file) {
  struct stat st {};
  if (::stat(file.c_str(), &st) != 0 || !S_ISREG(st.st_mode)) return std::nullopt;
  if (st.st_size <= 0 || static_cast<std::uintmax_t>(st.st_size) > kIconMaxBytes) return std::nullopt;
  auto ext = picture_extension(file);
  if (!ext) return std::nullopt;
  if (*ext == "svg" || *ext == "ico") {
    auto bytes = read_all(file);
    if (!bytes) return std::nullopt;
    return std::string("data:") + (*ext == "svg" ? "image/svg+xml" : "image/x-icon") + ";base64," +
           base64_encode(*bytes);
  }
  if (*ext != "png" && *ext != "jpg" && *ext != "jpeg") return std::nullopt;
  auto img = decode_picture_file(file, *format_for_extension(*ext), kIconBox);
  if (!img.ok()) return std::nullopt;
  auto png = encode_png(fit_picture(*img, kIconBox));
  if (!png.ok()) return std::nullopt;
  return png_data_url(*png);
}

ojson default_info() { return ojson{{"src", nullptr}, {"custom", false}}; }

std::string os_error(int err) { return std::strerror(err); }

// Copies `from` to a new temporary file in `folder`; the caller renames it into place.
Result<fs::path> copy_to_temp(const fs::path& from, const fs::path& folder) {
  int in = ::open(from.c_str(), O_RDONLY | O_CLOEXEC);
  if (in < 0) return Err(os_error(errno));
  fs::path tmp;
  int out = -1;
  for (int attempt = 0; attempt < 100 && out < 0; ++attempt) {
    tmp = folder / (".icon." + std::to_string(::getpid()) + "-" + std::to_string(g_temp_counter++) + ".tmp");
    out = ::open(tmp.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0644);
    if (out < 0 && errno != EEXIST) break;
  }
  if (out < 0) {
    int err = errno;
    ::close(in);
    return Err(os_error(err));
  }
  char buf[1 << 16];
  int err = 0;
  for (;;) {
    ssize_t n = ::read(in, buf, sizeof buf);
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) {
      err = errno;
      break;
    }
    if (n == 0) break;
    for (ssize_t done = 0; done < n;) {
      ssize_t w = ::write(out, buf + done, static_cast<std::size_t>(n - done));
      if (w < 0 && errno == EINTR) continue;
      if (w < 0) {
        err = errno;
        break;
      }
      done += w;
    }
    if (err) break;
  }
  ::close(in);
  if (!err && ::fsync(out) != 0) err = errno;
  if (::close(out) != 0 && !err) err = errno;
  if (err) {
    ::unlink(tmp.c_str());
    return Err(os_error(err));
  }
  return tmp;
}

}  // namespace

ojson project_icon_info(const fs::path& root) {
  ojson info = default_info();
  for (const auto& c : candidates()) {
    if (auto url = candidate_url(root / c)) {
      info["src"] = *url;
      break;
    }
  }
  for (const char* n : kCustomNames) {
    std::error_code ec;
    if (fs::is_regular_file(root / kDataFolderName / n, ec)) {
      info["custom"] = true;
      break;
    }
  }
  return info;
}

void clear_project_icons(const fs::path& root) {
  for (const char* n : kCustomNames) ::unlink((root / kDataFolderName / n).c_str());
}

void register_icon_commands(CommandTable& t) {
  t.async("project_icon", [](Args& a) -> Result<ojson> {
    auto store = TRY(a.state<Store>("store"));
    auto id = TRY(a.str("projectId"));
    auto p = find_project(*store, id);
    if (!p) return default_info();
    fs::path root = p->path;
    return blocking("reading the icon was interrupted: ", [&]() -> Result<ojson> { return project_icon_info(root); });
  });

  t.async("project_pick_icon", [](Args& a) -> Result<ojson> {
    auto app = a.app();
    auto store = TRY(a.state<Store>("store"));
    auto id = TRY(a.str("projectId"));
    auto p = find_project(*store, id);
    if (!p) return default_info();
    fs::path root = p->path;
    return blocking("choosing the icon was interrupted: ", [&]() -> Result<ojson> {
      Dialogs* d = app->dialogs();
      std::vector<fs::path> picked;
      if (d)
        picked = d->pick_files("Choose an icon", FileFilter{"Images", {"svg", "png", "ico", "jpg", "jpeg"}}, false);
      if (picked.empty() || !picked.front().is_absolute()) return project_icon_info(root);
      const fs::path& chosen = picked.front();
      auto ext = picture_extension(chosen).value_or("");
      if (ext == "jpeg") ext = "jpg";
      if (ext != "svg" && ext != "png" && ext != "ico" && ext != "jpg") return Err("unsupported image format");
      fs::path folder = root / kDataFolderName;
      std::error_code ec;
      fs::create_directories(folder, ec);
      if (ec) return Err("cannot create: " + ec.message());
      auto lock = g_icon_folders.lock(folder.string());
      // The copy comes first: a failed one leaves the former icon in place.
      auto tmp = copy_to_temp(chosen, folder);
      if (!tmp.ok()) return Err("cannot copy: " + tmp.error());
      clear_project_icons(root);
      if (::rename(tmp->c_str(), (folder / ("icon." + ext)).c_str()) != 0) {
        int err = errno;
        ::unlink(tmp->c_str());
        return Err("cannot copy: " + os_error(err));
      }
      return project_icon_info(root);
    });
  });

  t.async("project_clear_icon", [](Args& a) -> Result<ojson> {
    auto store = TRY(a.state<Store>("store"));
    auto id = TRY(a.str("projectId"));
    auto p = find_project(*store, id);
    if (!p) return default_info();
    fs::path root = p->path;
    return blocking("removing the icon was interrupted: ", [&]() -> Result<ojson> {
      auto lock = g_icon_folders.lock((root / kDataFolderName).string());
      clear_project_icons(root);
      return project_icon_info(root);
    });
  });
}

}  // namespace pm
