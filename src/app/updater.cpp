#include "app/updater.hpp"

#include <sodium.h>

#include <array>
#include <chrono>
#include <cstring>
#include <vector>

#include "app/command_bodies.hpp"
#include "core/commands.hpp"
#include "core/context.hpp"
#include "core/log.hpp"
#include "core/text.hpp"
#include "identity.hpp"
#include "net/https.hpp"
#include "platform/files.hpp"
#include "platform/process.hpp"
#include "platform/random.hpp"

namespace pm {
namespace {

constexpr std::size_t kKeyIdBytes = 8;
constexpr std::size_t kMaxManifestBytes = 1024 * 1024;
constexpr std::size_t kMaxPackageBytes = std::size_t{1} << 30;
constexpr auto kManifestTimeout = std::chrono::seconds(20);
constexpr auto kDownloadTimeout = std::chrono::minutes(15);

std::optional<std::string> from_base64(std::string_view text) {
  std::string out(text.size(), '\0');
  std::size_t len = 0;
  const char* end = nullptr;
  if (sodium_base642bin(reinterpret_cast<unsigned char*>(out.data()), out.size(), text.data(), text.size(), "\r\n",
                        &len, &end, sodium_base64_VARIANT_ORIGINAL) != 0 ||
      end != text.data() + text.size())
    return std::nullopt;
  out.resize(len);
  return out;
}

bool sodium_ready() {
  static const bool ready = sodium_init() >= 0;
  return ready;
}

std::vector<long> version_numbers(std::string_view v) {
  if (!v.empty() && (v.front() == 'v' || v.front() == 'V')) v.remove_prefix(1);
  // A pre-release or build suffix does not take part.
  if (auto cut = v.find_first_of("-+"); cut != std::string_view::npos) v = v.substr(0, cut);
  std::vector<long> out;
  long n = 0;
  bool digits = false;
  for (char c : v) {
    if (c >= '0' && c <= '9') {
      n = n * 10 + (c - '0');
      digits = true;
      if (n > 1'000'000'000) return {};
    } else if (c == '.' && digits) {
      out.push_back(n);
      n = 0;
      digits = false;
    } else {
      return {};
    }
  }
  if (!digits) return {};
  out.push_back(n);
  return out;
}

const std::string* string_field(const json& o, const char* name) {
  auto it = o.find(name);
  return it != o.end() && it->is_string() ? &it->get_ref<const std::string&>() : nullptr;
}

}  // namespace

std::string updater_platform_key() {
#if defined(__aarch64__)
  return "linux-aarch64";
#else
  return "linux-x86_64";
#endif
}

bool version_newer(std::string_view offered, std::string_view current) {
  auto a = version_numbers(offered);
  auto b = version_numbers(current);
  if (a.empty()) return false;
  std::size_t n = std::max(a.size(), b.size());
  a.resize(n, 0);
  b.resize(n, 0);
  return a > b;
}

Result<UpdateManifest> parse_update_manifest(const json& doc, const std::string& platform) {
  if (!doc.is_object()) return Err("the update manifest is not an object");
  UpdateManifest m;
  auto version = string_field(doc, "version");
  if (!version || version->empty()) return Err("the update manifest has no version");
  m.version = *version;
  if (auto notes = string_field(doc, "notes")) m.notes = *notes;
  if (auto date = string_field(doc, "pub_date")) m.pub_date = *date;
  auto platforms = doc.find("platforms");
  if (platforms == doc.end() || !platforms->is_object()) return Err("the update manifest has no platforms");
  auto entry = platforms->find(platform);
  if (entry == platforms->end() || !entry->is_object())
    return Err("no package for " + platform + " in the manifest's platforms");
  auto url = string_field(*entry, "url");
  auto signature = string_field(*entry, "signature");
  if (!url || url->empty() || !signature || signature->empty())
    return Err("the manifest's platforms entry for " + platform + " has no url or signature");
  m.url = *url;
  m.signature = *signature;
  m.raw = doc;
  return m;
}

Result<void> verify_minisign(std::string_view pubkey_base64, std::string_view signature_base64, std::string_view data) {
  if (!sodium_ready()) return Err("the signature library cannot start");
  // The key file: a comment line, then base64 of "Ed", the key id and the 32-byte key.
  auto key_file = from_base64(trim(std::string(pubkey_base64)));
  if (!key_file) return Err("the update key is not base64");
  auto key_lines = split_lines(*key_file);
  if (key_lines.size() < 2) return Err("the update key is not a minisign public key");
  auto key = from_base64(key_lines[1]);
  if (!key || key->size() != 2 + kKeyIdBytes + crypto_sign_PUBLICKEYBYTES || key->compare(0, 2, "Ed") != 0)
    return Err("the update key is not a minisign public key");

  // The signature file: a comment, base64 of the algorithm, key id and signature, the trusted
  // comment and base64 of the global signature.
  auto sig_file = from_base64(trim(std::string(signature_base64)));
  if (!sig_file) return Err("the package signature is not base64");
  auto lines = split_lines(*sig_file);
  if (lines.size() < 4) return Err("the package signature is incomplete");
  auto sig = from_base64(lines[1]);
  if (!sig || sig->size() != 2 + kKeyIdBytes + crypto_sign_BYTES) return Err("the package signature is malformed");
  const std::string prefix = "trusted comment: ";
  if (lines[2].compare(0, prefix.size(), prefix) != 0) return Err("the package signature has no trusted comment");
  auto global = from_base64(lines[3]);
  if (!global || global->size() != crypto_sign_BYTES) return Err("the package signature is malformed");

  std::string algorithm = sig->substr(0, 2);
  if (algorithm != "Ed" && algorithm != "ED") return Err("unknown signature algorithm");
  if (sig->compare(2, kKeyIdBytes, *key, 2, kKeyIdBytes) != 0) return Err("the package was signed with another key");
  const auto* pk = reinterpret_cast<const unsigned char*>(key->data() + 2 + kKeyIdBytes);
  const auto* signature = reinterpret_cast<const unsigned char*>(sig->data() + 2 + kKeyIdBytes);

  int bad = 0;
  if (algorithm == "ED") {
    std::array<unsigned char, crypto_generichash_BYTES_MAX> digest{};
    crypto_generichash(digest.data(), digest.size(), reinterpret_cast<const unsigned char*>(data.data()), data.size(),
                       nullptr, 0);
    bad = crypto_sign_verify_detached(signature, digest.data(), digest.size(), pk);
  } else {
    bad = crypto_sign_verify_detached(signature, reinterpret_cast<const unsigned char*>(data.data()), data.size(), pk);
  }
  if (bad) return Err("the package signature does not match");

  std::string signed_comment(sig->substr(2 + kKeyIdBytes));
  signed_comment += lines[2].substr(prefix.size());
  if (crypto_sign_verify_detached(reinterpret_cast<const unsigned char*>(global->data()),
                                  reinterpret_cast<const unsigned char*>(signed_comment.data()), signed_comment.size(),
                                  pk))
    return Err("the trusted comment does not match its signature");
  return {};
}

namespace {

constexpr const char* kVersionsFolder = "pellow-marsk-versions";
constexpr const char* kDownloadPrefix = ".download-";

// The last line a failed child wrote, for the error it gives.
std::string last_line(const std::string& text) {
  // The lines are views into the trimmed text: it must outlive them.
  const std::string trimmed = trim(text);
  auto lines = split_lines(trimmed);
  return lines.empty() ? std::string() : std::string(lines.back());
}

}  // namespace

Result<InstalledCopy> installed_copy(const std::filesystem::path& executable) {
  namespace fs = std::filesystem;
  std::error_code ec;
  auto folder = executable.parent_path();
  if (folder.parent_path().filename() == kVersionsFolder) {
    auto prefix = folder.parent_path().parent_path().parent_path();
    if (fs::is_symlink(prefix / "lib" / "pellow-marsk", ec)) return InstalledCopy{prefix, folder.parent_path()};
  } else if (folder.filename() == "pellow-marsk" && fs::is_regular_file(folder / ".installed-files", ec)) {
    auto prefix = folder.parent_path().parent_path();
    return InstalledCopy{prefix, prefix / "lib" / kVersionsFolder};
  }
  return Err(kNotInstalled);
}

Result<void> check_replaceable(const UpdaterConfig& config) {
  if (config.executable.empty()) return {};
  auto folder = config.executable.parent_path();
  std::error_code ec;
  if (std::filesystem::exists(folder / kPackageMarker, ec)) return Err(kPackageOwned);
  if (!folder_writable(folder)) return Err(kPackageManaged);
  auto copy = TRY(installed_copy(config.executable));
  if (!folder_writable(copy.prefix / "lib")) return Err(kPackageManaged);
  return {};
}

void hold_running_version(const std::filesystem::path& executable) {
  auto copy = installed_copy(executable);
  if (!copy.ok() || copy->versions != executable.parent_path().parent_path()) return;
  // Kept open for the life of the process: the lock goes with it, however it ends.
  static FileHandle held;
  auto file = open_for_reading(executable);
  if (!file.ok()) {
    log::warn("updater", "cannot hold this version: " + file.error());
    return;
  }
  auto locked = try_lock_file(*file, FileLock::Shared);
  // Refused only while an installer or a newer start removes this version: nothing left to hold.
  if (!locked.ok() || !*locked) {
    log::warn("updater",
              "cannot hold this version: " + (locked.ok() ? std::string("it is being removed") : locked.error()));
    return;
  }
  held = std::move(*file);
}

void forget_replaced_versions(const std::filesystem::path& executable) {
  namespace fs = std::filesystem;
  auto copy = installed_copy(executable);
  if (!copy.ok() || copy->versions != executable.parent_path().parent_path()) return;
  std::error_code ec;
  auto in_use = fs::canonical(copy->prefix / "lib" / "pellow-marsk", ec);
  if (ec || in_use != fs::canonical(executable.parent_path(), ec) || ec) return;
  // Listed first, removed after: a folder is not changed while it is read.
  std::vector<fs::path> replaced;
  for (fs::directory_iterator it(copy->versions, ec), end; !ec && it != end; it.increment(ec)) {
    auto name = it->path().filename().string();
    // An installer's folder in the making (".new-") belongs to an update under way; a download's
    // to one that ended with this program (any update finishes or fails before the restart).
    // The installs' own lists (".links", ".made") stay with the install.
    if (name == in_use.filename().string() || (name.starts_with(".") && !name.starts_with(kDownloadPrefix))) continue;
    replaced.push_back(it->path());
  }
  for (const auto& path : replaced) {
    // A version some copy still runs holds a shared lock on its program: it stays until no copy
    // runs it, and goes at a later start or install. The exclusive lock is held while it goes.
    FileHandle program;
    if (auto file = open_for_reading(path / executable.filename()); file.ok()) {
      auto free = try_lock_file(*file, FileLock::Exclusive);
      if (!free.ok() || !*free) {
        log::info("updater", "kept the replaced version " + path.filename().string() + ": a copy of it runs");
        continue;
      }
      program = std::move(*file);
    }
    fs::remove_all(path, ec);
    if (ec)
      log::warn("updater", "cannot remove the replaced version " + path.string() + ": " + ec.message());
    else
      log::info("updater", "removed the replaced version " + path.filename().string());
  }
}

Result<std::optional<UpdateManifest>> check_update(const UpdaterConfig& config) {
  TRY(check_replaceable(config));
  net::HttpRequest req;
  req.url = config.origin + "/releases/latest.json";
  req.headers = {{"Accept", "application/json"}};
  req.timeout = kManifestTimeout;
  req.max_body = kMaxManifestBytes;
  auto res = net::http_fetch(req);
  if (!res.ok()) return Err("update server unreachable: " + res.error);
  if (res.status != 200) return Err("update server answered " + net::status_line(res.status));
  auto doc = parse_strict(res.body);
  if (!doc.ok()) return Err("unreadable update manifest: " + doc.error());
  auto m = TRY(parse_update_manifest(*doc, updater_platform_key()));
  if (!version_newer(m.version, config.current_version)) return std::optional<UpdateManifest>{};
  return std::optional<UpdateManifest>(std::move(m));
}

Result<void> install_update(const UpdaterConfig& config, const UpdateManifest& offer, const DownloadEvents& events) {
  namespace fs = std::filesystem;
  TRY(check_replaceable(config));
  if (!version_newer(offer.version, config.current_version))
    return Err(std::string(kUpdateRefused) + "version " + offer.version + " is not newer than this one (" +
               config.current_version + ")");
  auto copy = TRY(installed_copy(config.executable));
  auto token = system_random_hex(6);
  if (!token.ok()) return Err(token.error());
  std::error_code ec;
  fs::create_directories(copy.versions, ec);
  if (ec) return Err("cannot write beside the program: " + ec.message());
  // The download and its unpacked tree, in a folder that only this update uses.
  const auto work = copy.versions / (kDownloadPrefix + *token);
  if (!fs::create_directory(work, ec) || ec)
    return Err("cannot write beside the program: " + (ec ? ec.message() : std::string("the folder exists")));
  fs::permissions(work, fs::perms::owner_all, ec);
  auto created = create_new_file([&](int) { return work / "package.tar.gz"; }, 1, 0600);
  if (!created.ok()) {
    fs::remove_all(work, ec);
    return Err("cannot write beside the program: " + created.error());
  }
  NewFile temp = std::move(*created);

  // From here on, any failure removes the download and leaves the install untouched.
  auto fail = [&](std::string why) -> Result<void> {
    (void)temp.file.close();
    std::error_code ignored;
    fs::remove_all(work, ignored);
    return Err(std::move(why));
  };

  std::string bytes;
  bool started = false;
  std::string write_error;
  net::HttpRequest req;
  req.url = offer.url;
  req.timeout = kDownloadTimeout;
  req.max_body = kMaxPackageBytes;
  req.body_sink = [&](long status, const net::Headers& headers, std::string_view chunk) {
    if (status != 200) return false;
    if (!started) {
      started = true;
      std::optional<std::uint64_t> length;
      for (const auto& [name, value] : headers)
        if (name == "content-length") {
          try {
            length = std::stoull(value);
          } catch (...) {
          }
        }
      if (events.started) events.started(length);
    }
    auto w = write_all(temp.file, chunk);
    if (!w.ok()) {
      write_error = w.error();
      return false;
    }
    bytes.append(chunk);
    if (events.progress) events.progress(chunk.size());
    return true;
  };
  auto res = net::http_fetch(req);
  if (!write_error.empty()) return fail("cannot write the update: " + write_error);
  // A transfer cut once the package had begun to come is a refused package, not a lost server.
  if (!res.ok() && res.failure == net::HttpFailure::BadBody && res.status == 200)
    return fail(std::string(kIncompleteRefused) + ": " + res.error);
  if (!res.ok()) return fail("download failed: " + res.error);
  if (res.status != 200) return fail("download failed: " + net::status_line(res.status));
  // A cut transfer that curl did not notice still shows in the announced length.
  for (const auto& [name, value] : res.headers)
    if (name == "content-length" && value != std::to_string(bytes.size())) return fail(kIncompleteRefused);

  if (auto ok = verify_minisign(config.pubkey, offer.signature, bytes); !ok.ok())
    return fail(kSignatureRefused + ok.error());
  bytes.clear();
  if (auto c = temp.file.close(); !c.ok()) return fail("cannot write the update: " + c.error());

  // The signed tarball: one folder pellow-marsk-<version>/ with the program's tree and its installer.
  const auto unpacked = work / "tree";
  fs::create_directory(unpacked, ec);
  proc::SpawnSpec untar;
  untar.program = "tar";
  untar.argv = {"tar", "-xzf", temp.path.string(), "-C", unpacked.string(), "--no-same-owner"};
  auto untarred = proc::run_to_end(untar);
  if (!untarred.ok()) return fail("cannot unpack the update: " + untarred.error());
  if (untarred->code != 0) return fail("cannot unpack the update: " + last_line(untarred->err));
  // Exactly one tree, named after its version, in real folders: a folder that is a link would have
  // the installer write wherever it points.
  std::vector<fs::path> trees;
  for (const auto& entry : fs::directory_iterator(unpacked, ec))
    if (entry.path().filename().string().starts_with("pellow-marsk-")) trees.push_back(entry.path());
  if (trees.size() != 1) return fail(std::string(kUpdateRefused) + "the package holds no program to install");
  const fs::path tree = trees.front();
  for (const auto& folder : {tree, tree / "lib", tree / "lib" / "pellow-marsk", tree / "share"})
    if (fs::is_symlink(folder, ec)) return fail(std::string(kUpdateRefused) + "the package's folders are links");
  if (!fs::is_directory(tree, ec) || !fs::is_regular_file(tree / "install-user.sh", ec) ||
      !fs::is_regular_file(tree / "lib" / "pellow-marsk" / "pellow-marsk", ec))
    return fail(std::string(kUpdateRefused) + "the package holds no program to install");
  // The signature vouches for the bytes, not for which release they are: a signed older package
  // served for a newer offer would install a downgrade.
  const std::string holds = tree.filename().string().substr(std::string_view("pellow-marsk-").size());
  const std::string_view offered =
      std::string_view(offer.version).substr(offer.version.starts_with('v') || offer.version.starts_with('V') ? 1 : 0);
  if (holds != offered)
    return fail(std::string(kUpdateRefused) + "the package holds version " + holds + ", not the offered " +
                offer.version);
  if (!version_newer(holds, config.current_version))
    return fail(std::string(kUpdateRefused) + "version " + holds + " is not newer than this one (" +
                config.current_version + ")");

  proc::SpawnSpec install;
  install.program = "bash";
  install.argv = {"bash", (tree / "install-user.sh").string()};
  install.env_set = {{"PM_INSTALL_PREFIX", copy.prefix.string()}};
  auto installed = proc::run_to_end(install);
  if (!installed.ok()) return fail("cannot run the update's installer: " + installed.error());
  if (installed->code != 0) return fail("the update's installer failed: " + last_line(installed->err));
  fs::remove_all(work, ec);
  if (events.finished) events.finished();
  log::info("updater", "installed version " + offer.version + ": " + last_line(installed->out));
  return {};
}

Result<ojson> LinuxUpdater::check() {
  auto found = TRY(check_update(config_));
  if (!found) return ojson(nullptr);
  std::lock_guard lock(mutex_);
  // A version whose package was refused is not offered again in this run: the check says why.
  if (auto it = refused_.find(found->version); it != refused_.end()) return Err(it->second);
  std::uint64_t rid = next_++;
  const auto& m = *found;
  ojson offer = ojson::object();
  offer["rid"] = rid;
  offer["version"] = m.version;
  offer["currentVersion"] = config_.current_version;
  offer["date"] = m.pub_date.empty() ? ojson(nullptr) : ojson(m.pub_date);
  offer["body"] = m.notes;
  offer["rawJson"] = ojson::parse(m.raw.dump());
  offers_[rid] = std::move(*found);
  return offer;
}

Result<void> LinuxUpdater::download_and_install(
    std::uint64_t rid, const std::function<void(const ojson&)>& progress,
    const std::function<void(const std::string&, const std::string&)>& refused) {
  UpdateManifest offer;
  {
    std::lock_guard lock(mutex_);
    auto it = offers_.find(rid);
    if (it == offers_.end()) return Err("unknown update");
    offer = it->second;
    // An offer made before its version was refused (another window's, or this one's toast).
    if (auto r = refused_.find(offer.version); r != refused_.end()) {
      std::string why = r->second;
      if (refused) refused(offer.version, why);
      return Err(why);
    }
  }
  DownloadEvents events;
  events.started = [&](std::optional<std::uint64_t> length) {
    progress(ojson{{"event", "Started"}, {"data", {{"contentLength", length ? ojson(*length) : ojson(nullptr)}}}});
  };
  events.progress = [&](std::size_t n) { progress(ojson{{"event", "Progress"}, {"data", {{"chunkLength", n}}}}); };
  events.finished = [&] { progress(ojson{{"event", "Finished"}}); };
  auto installed = install_update(config_, offer, events);
  if (!installed.ok() && installed.error().starts_with(kUpdateRefused)) {
    {
      std::lock_guard lock(mutex_);
      refused_[offer.version] = installed.error();
    }
    if (refused) refused(offer.version, installed.error());
  }
  return installed;
}

std::shared_ptr<LinuxUpdater> make_self_updater() {
  UpdaterConfig config;
  config.origin = update_origin();
  config.pubkey = updater_pubkey();
  config.current_version = identity::kVersion;
  std::error_code ec;
  config.executable = std::filesystem::read_symlink("/proc/self/exe", ec);
  if (!ec) {
    hold_running_version(config.executable);
    forget_replaced_versions(config.executable);
  }
  return std::make_shared<LinuxUpdater>(std::move(config));
}

namespace {

Result<std::shared_ptr<LinuxUpdater>> updater_of(const Args& a) {
  auto updater = a.app()->state<LinuxUpdater>();
  if (!updater) return Err(kNoSelfUpdater);
  return updater;
}

}  // namespace

Result<ojson> updater_check_command(Args& a) {
  auto updater = TRY(updater_of(a));
  return updater->check();
}

Result<ojson> updater_download_and_install_command(Args& a) {
  auto updater = TRY(updater_of(a));
  auto rid = a.any("rid");
  if (!rid.ok() || !rid->is_number_unsigned()) return Err("invalid args `rid` for command `download_and_install`");
  std::uint64_t id = rid->get<std::uint64_t>();
  // Progress goes to the calling window only.
  auto progress = [&](const ojson& event) {
    ojson payload = event;
    payload["rid"] = id;
    (void)a.app()->emit_to(a.window_label(), "updater://progress", payload);
  };
  // Every window drops its offer of a refused version.
  auto refused = [&](const std::string& version, const std::string& why) {
    (void)a.app()->emit("updater://refused", ojson{{"version", version}, {"error", why}});
  };
  TRY(updater->download_and_install(id, progress, refused));
  return ojson(nullptr);
}

// The package is verified and installed in one step, never kept half-way.
Result<ojson> updater_unsupported_command(Args& a) {
  TRY(updater_of(a));
  return Err(a.command() + " is not supported by this shell: use plugin:updater|download_and_install");
}

}  // namespace pm
