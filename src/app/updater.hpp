#pragma once
// The self-update: the manifest `<origin>/releases/latest.json`, minisign signatures checked with
// libsodium, the whole per-user install (program, adapter, data files) switched to the package's
// tree in one step by the installer the package carries, and the page's updater commands.

#include <cstdint>
#include <filesystem>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>

#include "core/json.hpp"
#include "core/result.hpp"

namespace pm {

struct UpdateManifest {
  std::string version, notes, pub_date, url, signature;
  json raw;
};

// "linux-x86_64" or "linux-aarch64".
std::string updater_platform_key();
// Whether `offered` is a greater version than `current`, number by number ("0.10.0" > "0.4.11").
bool version_newer(std::string_view offered, std::string_view current);
// The manifest's fields and this platform's package; no entry for it: an error naming "platforms".
Result<UpdateManifest> parse_update_manifest(const json& doc, const std::string& platform);

// Checks `data` against a minisign signature file (given base64-encoded, as the manifest carries
// it) and a public key file (base64-encoded, as the build setting holds it): the key id, the
// signature ("Ed" over the bytes or prehashed "ED" over their BLAKE2b-512) and the global
// signature over the trusted comment.
Result<void> verify_minisign(std::string_view pubkey_base64, std::string_view signature_base64, std::string_view data);

struct UpdaterConfig {
  std::string origin;  // "https://host" (plain http only on loopback)
  std::string pubkey;
  std::string current_version;
  std::filesystem::path executable;
};

// How a refused package's failure begins: the page tells the person why, and the version is not
// offered again in this run.
inline constexpr const char* kUpdateRefused = "update refused: ";
inline constexpr const char* kSignatureRefused = "update refused: the signature does not verify: ";
inline constexpr const char* kIncompleteRefused = "update refused: the download was incomplete";

struct DownloadEvents {
  std::function<void(std::optional<std::uint64_t> content_length)> started;
  std::function<void(std::size_t chunk)> progress;
  std::function<void()> finished;
};

// The answer of the check and the installation when the program's folder is not this user's to
// write (the .deb's tree under /opt): the system's package manager updates that copy. The page
// recognises it by "package manager".
inline constexpr const char* kPackageManaged =
    "pellow-marsk is installed in a folder this user cannot write: the system's package manager updates it";
// The answer for a copy the system's package installed (its folder holds kPackageMarker), whoever
// runs it: even root must not overwrite a file dpkg owns.
inline constexpr const char* kPackageOwned =
    "pellow-marsk was installed by the system's package manager, which updates it";
// The file the .deb lays beside the executable.
inline constexpr const char* kPackageMarker = "package-managed";
// The answer for a copy that no per-user install laid (a build folder, an unpacked tarball): there
// is no install for the package's installer to switch.
inline constexpr const char* kNotInstalled =
    "this copy of pellow-marsk was not installed with install-user.sh: install the new version from its package";

// A per-user install (scripts/install-user.sh): <prefix>/lib/pellow-marsk, a link to the version in
// use in <prefix>/lib/pellow-marsk-versions/, or, from an install made before versions had folders
// of their own, the folder itself (holding its list of installed files).
struct InstalledCopy {
  std::filesystem::path prefix;
  std::filesystem::path versions;  // <prefix>/lib/pellow-marsk-versions
};
// The install the executable belongs to; kNotInstalled for any other copy.
Result<InstalledCopy> installed_copy(const std::filesystem::path& executable);

// kPackageOwned when the program's folder holds kPackageMarker; kNotInstalled when no per-user
// install laid it; kPackageManaged when this process cannot write the install's folders.
Result<void> check_replaceable(const UpdaterConfig& config);

// A running copy of a per-user install holds its version for the life of the process: a shared
// lock on the version's program file, which no remover takes from it. Any other copy holds nothing.
void hold_running_version(const std::filesystem::path& executable);

// Once the version the install's link names has started: the versions it replaced that no copy
// runs any more and the leftovers of updates that never finished go. Any other copy, or a version
// no longer in use, removes nothing.
void forget_replaced_versions(const std::filesystem::path& executable);

// Refuses at once, without asking the server, when the program cannot be replaced.
Result<std::optional<UpdateManifest>> check_update(const UpdaterConfig& config);
// Downloads the package (the tarball scripts/package.sh makes: the whole program) into a folder of
// its own beside the install's versions, verifies it, unpacks it and runs the installer it carries
// on the install, which lays the new version beside the old and switches to it in one rename. Any
// failure removes the download and leaves the install as it was; a copy that cannot be replaced
// is refused before anything is fetched.
Result<void> install_update(const UpdaterConfig& config, const UpdateManifest& offer, const DownloadEvents& events);

// The program's updater over the functions above, shared state of the application; offers are
// kept by handle.
class LinuxUpdater {
 public:
  explicit LinuxUpdater(UpdaterConfig config) : config_(std::move(config)) {}
  // Null when the published version is not newer; otherwise the offer: `rid` (the handle the
  // install names), `version`, `currentVersion`, `date`, `body` and `rawJson`.
  Result<ojson> check();
  // Downloads the offer's package, checks its signature and installs it. Progress
  // events, in order: {"event":"Started","data":{"contentLength":n|null}}, then
  // {"event":"Progress","data":{"chunkLength":n}} per chunk, then {"event":"Finished"}.
  // An offer whose version was refused in this run is refused again at once, fetching nothing;
  // `refused` is told the version and why, the first time or again.
  Result<void> download_and_install(std::uint64_t rid, const std::function<void(const ojson&)>& progress,
                                    const std::function<void(const std::string&, const std::string&)>& refused = {});

 private:
  UpdaterConfig config_;
  std::mutex mutex_;
  std::map<std::uint64_t, UpdateManifest> offers_;
  std::map<std::string, std::string> refused_;  // version → why its package was refused
  std::uint64_t next_ = 1;
};

// The program's updater: the update origin and key in use, this build's version, and the
// executable as it is named now (at start-up, before any update replaces it). Made at start-up:
// it also forgets the versions this one replaced.
std::shared_ptr<LinuxUpdater> make_self_updater();

inline constexpr const char* kNoSelfUpdater = "the updater is not set up";

}  // namespace pm
