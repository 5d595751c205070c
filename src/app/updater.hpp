#pragma once
// The self-update: the manifest `<origin>/releases/latest.json`, minisign signatures checked with
// libsodium, the executable replaced atomically beside itself, and the page's updater commands.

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
// kPackageOwned when the program's folder holds kPackageMarker; kPackageManaged when this process
// cannot write the folder.
Result<void> check_replaceable(const UpdaterConfig& config);

// Refuses at once, without asking the server, when the program cannot be replaced.
Result<std::optional<UpdateManifest>> check_update(const UpdaterConfig& config);
// Downloads into a file created exclusively beside the executable, verifies it, then gives it the
// executable's mode and renames it over. Any failure removes the temporary file and leaves the
// executable as it was; a folder this user cannot write is refused before anything is fetched.
Result<void> install_update(const UpdaterConfig& config, const UpdateManifest& offer, const DownloadEvents& events);

// The program's updater over the functions above, shared state of the application; offers are
// kept by handle.
class LinuxUpdater {
 public:
  explicit LinuxUpdater(UpdaterConfig config) : config_(std::move(config)) {}
  // Null when the published version is not newer; otherwise the offer: `rid` (the handle the
  // install names), `version`, `currentVersion`, `date`, `body` and `rawJson`.
  Result<ojson> check();
  // Downloads the offer's package, checks its signature and replaces the executable. Progress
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
// executable as it is named now (at start-up, before any update replaces it).
std::shared_ptr<LinuxUpdater> make_self_updater();

inline constexpr const char* kNoSelfUpdater = "the updater is not set up";

}  // namespace pm
