/*
 * Works out the per-user folders from the environment, passes events on to the window shell and
 * reads the clock. resolve_folders settles the paths; the directories themselves are made each
 * time an App getter asks for one. Events need a shell to have been set, and come back as errors
 * until then.
 */
#include "core/app.hpp"

#include <chrono>
#include <cstdlib>
#include <ctime>

#include "identity.hpp"

namespace pm {
namespace {

std::optional<fs::path> env_path(const char* name) {
  const char* v = std::getenv(name);
  if (!v || !*v) return std::nullopt;
  return fs::path(v);
}

// The error code is dropped, so the path comes back even when the directory could not be made;
// having a path does not prove that the folder exists.
std::optional<fs::path> ensured(const std::optional<fs::path>& p) {
  if (!p) return std::nullopt;
  std::error_code ec;
  fs::create_directories(*p, ec);
  return p;
}

}  // namespace

AppFolders resolve_folders() {
  AppFolders f;
  f.home = env_path("HOME");
  auto config_base = env_path("XDG_CONFIG_HOME");
  // A relative XDG path counts as unset: with XDG_CONFIG_HOME=conf and HOME=/home/u the base
  // becomes /home/u/.config.
  if (config_base && !config_base->is_absolute()) config_base.reset();
  if (!config_base && f.home) config_base = *f.home / ".config";
  auto data_base = env_path("XDG_DATA_HOME");
  if (data_base && !data_base->is_absolute()) data_base.reset();
  if (!data_base && f.home) data_base = *f.home / ".local" / "share";
  auto cache_base = env_path("XDG_CACHE_HOME");
  if (cache_base && !cache_base->is_absolute()) cache_base.reset();
  if (!cache_base && f.home) cache_base = *f.home / ".cache";
  // When neither the XDG variable nor HOME gives a base, the folder stays empty.
  if (cache_base) f.cache = *cache_base / identity::kIdentifier;
  if (config_base) f.config = *config_base / identity::kIdentifier;
  if (data_base) f.data = *data_base / identity::kIdentifier;
  return f;
}

std::optional<fs::path> App::app_config_folder() const { return ensured(folders_.config); }
std::optional<fs::path> App::local_data_folder() const { return ensured(folders_.data); }
std::optional<fs::path> App::cache_folder() const { return ensured(folders_.cache); }

Result<void> App::emit(const std::string& event, const ojson& payload) const {
  if (!shell_) return Err("no window shell");
  return shell_->emit(nullptr, event, payload);
}

Result<void> App::emit_to(const std::string& label, const std::string& event, const ojson& payload) const {
  if (!shell_) return Err("no window shell");
  return shell_->emit(&label, event, payload);
}

std::int64_t now_ms() {
  auto d = std::chrono::system_clock::now().time_since_epoch();
  auto ms = std::chrono::duration_cast<std::chrono::milliseconds>(d).count();
  return ms < 0 ? 0 : ms;
}

std::string now_stamp() {
  std::time_t t = std::chrono::system_clock::to_time_t(std::chrono::system_clock::now());
  std::tm local{};
  // localtime_r fills this call's own struct, so threads taking stamps at once share no buffer.
  localtime_r(&t, &local);
  char out[32];
  std::strftime(out, sizeof out, "%Y-%m-%dT%H:%M:%S", &local);
  return out;
}

std::int64_t now_secs() {
  auto d = std::chrono::system_clock::now().time_since_epoch();
  auto s = std::chrono::duration_cast<std::chrono::seconds>(d).count();
  return s < 0 ? 0 : s;
}

}  // namespace pm
