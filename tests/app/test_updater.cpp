#include <grp.h>
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cstdlib>
#include <fstream>
#include <sstream>

#include "app/updater.hpp"
#include "fake_https.hpp"
#include "harness.hpp"
#include "platform/atomic.hpp"
#include "platform/files.hpp"

using namespace pm;
using namespace pm::test;

namespace {

std::string slurp(const fs::path& p) {
  std::ifstream in(p, std::ios::binary);
  std::stringstream s;
  s << in.rdbuf();
  return s.str();
}

void sh(const std::string& command) {
  if (std::system(command.c_str()) != 0) throw std::runtime_error("failed: " + command);
}

// Two key pairs made with minisign for this run; no private key lives in the repository.
struct Keys {
  TempDir dir;
  std::string pub, other_pub;
  Keys() {
    for (const char* name : {"trusted", "other"})
      sh("minisign -G -f -W -p " + (dir.path / (std::string(name) + ".pub")).string() + " -s " +
         (dir.path / (std::string(name) + ".key")).string() + " >/dev/null");
    pub = base64_encode(slurp(dir.path / "trusted.pub"));
    other_pub = base64_encode(slurp(dir.path / "other.pub"));
  }
  // The base64 of the signature file of `data`, prehashed ("ED") or legacy ("Ed").
  std::string sign(const std::string& data, bool legacy = false, const std::string& key = "trusted") {
    auto file = dir.path / "package";
    write_file(file, data);
    sh("minisign -S -W " + std::string(legacy ? "-l " : "") + "-s " + (dir.path / (key + ".key")).string() +
       " -t 'pellow-marsk 0.4.12' -m " + file.string() + " -x " + (dir.path / "package.minisig").string() +
       " >/dev/null");
    return base64_encode(slurp(dir.path / "package.minisig"));
  }
};

Keys& keys() {
  static Keys k;
  return k;
}

std::string signature_file(const std::string& b64) {
  std::string text;
  for (std::size_t i = 0; i + 4 <= b64.size(); i += 4) {
    static const std::string kAlphabet = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/";
    unsigned v = 0;
    int pad = 0;
    for (int j = 0; j < 4; ++j) {
      char c = b64[i + j];
      v <<= 6;
      if (c == '=')
        ++pad;
      else
        v |= static_cast<unsigned>(kAlphabet.find(c));
    }
    text += static_cast<char>((v >> 16) & 255);
    if (pad < 2) text += static_cast<char>((v >> 8) & 255);
    if (pad < 1) text += static_cast<char>(v & 255);
  }
  return text;
}

std::string http_answer(const std::string& body, const std::string& extra = "") {
  return "HTTP/1.1 200 OK\r\nContent-Length: " + std::to_string(body.size()) + "\r\n" + extra +
         "Connection: close\r\n\r\n" + body;
}

std::vector<std::string> leftovers(const fs::path& folder) {
  std::vector<std::string> out;
  for (const auto& e : fs::directory_iterator(folder))
    if (e.path().filename().string().find(".update-") != std::string::npos) out.push_back(e.path().string());
  return out;
}

std::vector<std::string> names_in(const fs::path& folder) {
  std::vector<std::string> out;
  for (const auto& e : fs::directory_iterator(folder)) out.push_back(e.path().filename().string());
  std::sort(out.begin(), out.end());
  return out;
}

// The versions' folders, without the installs' own lists beside them.
std::vector<std::string> folders_in(const fs::path& versions) {
  std::vector<std::string> out;
  for (const auto& e : fs::directory_iterator(versions))
    if (e.is_directory()) out.push_back(e.path().filename().string());
  std::sort(out.begin(), out.end());
  return out;
}

const std::string kIcon = "share/icons/hicolor/24x24/apps/org.pellowmarsk.workbench.png";
const std::string kMetainfo = "share/metainfo/org.pellowmarsk.workbench.metainfo.xml";

// A package's tree as scripts/package.sh lays it, with the real installer: a program (a script
// that says `says`), an adapter file and data files that say it too; `icon`: with the 24 px icon.
fs::path package_tree(const fs::path& at, const std::string& version, const std::string& says, bool icon) {
  auto tree = at / ("pellow-marsk-" + version);
  auto lib = tree / "lib" / "pellow-marsk";
  fs::create_directories(lib / "vendor");
  write_file(lib / "pellow-marsk", "#!/bin/sh\necho " + says + "\n");
  ::chmod((lib / "pellow-marsk").c_str(), 0755);
  write_file(lib / "vendor" / "adapter.js", says);
  fs::create_directories((tree / kMetainfo).parent_path());
  write_file(tree / kMetainfo, says);
  if (icon) {
    fs::create_directories((tree / kIcon).parent_path());
    write_file(tree / kIcon, says);
  }
  fs::copy_file(fs::path(PM_SOURCE_DIR) / "scripts" / "install-user.sh", tree / "install-user.sh");
  return tree;
}

std::string tarball_of(const fs::path& tree) {
  auto file = tree.parent_path() / (tree.filename().string() + ".tar.gz");
  sh("tar -C " + tree.parent_path().string() + " -czf " + file.string() + " " + tree.filename().string());
  return slurp(file);
}

// Installs 0.4.11 for a user under <home>/.local with the real installer; the executable as the
// running program names itself (its version's folder).
fs::path installed_for_user(const fs::path& home) {
  auto tree = package_tree(home / "unpacked", "0.4.11", "old-build", true);
  sh("PM_INSTALL_PREFIX=" + (home / ".local").string() + " bash " + (tree / "install-user.sh").string() +
     " >/dev/null");
  fs::remove_all(home / "unpacked");
  return fs::canonical(home / ".local" / "lib" / "pellow-marsk" / "pellow-marsk");
}

}  // namespace

TEST(Updater, ComparesVersionsNumberByNumber) {
  struct Case {
    const char* offered;
    bool newer;
  };
  for (const Case& c : {Case{"0.4.12", true}, Case{"0.10.0", true}, Case{"1.0", true}, Case{"0.4.11", false},
                        Case{"0.4.9", false}, Case{"0.4", false}, Case{"v0.5.0", true}, Case{"garbage", false}})
    EXPECT_EQ(version_newer(c.offered, "0.4.11"), c.newer) << c.offered;
}

TEST(Updater, VerifiesMinisignSignaturesByTheTrustedKeyOnly) {
  const std::string data = "#!/bin/sh\necho new build\n";
  auto prehashed = keys().sign(data);
  auto legacy = keys().sign(data, true);
  EXPECT_TRUE(verify_minisign(keys().pub, prehashed, data).ok());
  EXPECT_TRUE(verify_minisign(keys().pub, legacy, data).ok());

  std::string changed = data;
  changed[3] ^= 1;
  auto sig_text = signature_file(prehashed);
  auto comment = sig_text.find("pellow-marsk 0.4.12");
  std::string other_comment = sig_text;
  other_comment.replace(comment, 19, "pellow-marsk 9.9.99");
  struct Case {
    const char* what;
    std::string key, sig, data;
  };
  for (const Case& c : {
           Case{"another key", keys().pub, keys().sign(data, false, "other"), data},
           Case{"verified against another key", keys().other_pub, prehashed, data},
           Case{"a changed byte", keys().pub, prehashed, changed},
           Case{"a changed byte, legacy", keys().pub, legacy, changed},
           Case{"a changed trusted comment", keys().pub, base64_encode(other_comment), data},
           Case{"a truncated signature", keys().pub, base64_encode(sig_text.substr(0, sig_text.size() / 2)), data},
           Case{"an empty signature", keys().pub, "", data},
       })
    EXPECT_FALSE(verify_minisign(c.key, c.sig, c.data).ok()) << c.what;
}

TEST(Updater, ChecksTheManifestForThisPlatform) {
  FakeHttpServer server;
  UpdaterConfig config{server.url(), keys().pub, "0.4.11", {}};
  auto manifest = [&](const std::string& version, const std::string& platform) {
    return json{{"version", version},
                {"notes", "<b>x</b>"},
                {"pub_date", "2025-05-01T10:00:00Z"},
                {"platforms", {{platform, {{"url", server.url() + "/pkg"}, {"signature", "c2ln"}}}}}}
        .dump();
  };
  server.response = http_answer(manifest("0.4.12", updater_platform_key()));
  auto offer = check_update(config);
  ASSERT_TRUE(offer.ok()) << offer.error();
  ASSERT_TRUE(offer->has_value());
  EXPECT_EQ((*offer)->version, "0.4.12");
  EXPECT_EQ((*offer)->notes, "<b>x</b>");
  EXPECT_NE(server.requests().at(0).find("GET /releases/latest.json"), std::string::npos);

  server.response = http_answer(manifest("0.4.11", updater_platform_key()));
  offer = check_update(config);
  ASSERT_TRUE(offer.ok());
  EXPECT_FALSE(offer->has_value());

  server.response = http_answer(manifest("0.4.12", "windows-x86_64"));
  offer = check_update(config);
  ASSERT_FALSE(offer.ok());
  EXPECT_NE(offer.error().find("platforms"), std::string::npos) << offer.error();

  UpdaterConfig nowhere{"http://127.0.0.1:" + std::to_string(closed_port()), keys().pub, "0.4.11", {}};
  offer = check_update(nowhere);
  ASSERT_FALSE(offer.ok());
  EXPECT_EQ(offer.error().find("platforms"), std::string::npos);
}

// The package is the whole program: a good one replaces the program, the adapter and the data files
// together and drops what the new version no longer ships; the replaced version stays until the
// new one has started. A refused one leaves the install as it was, with nothing left behind.
TEST(Updater, InstallsTheWholeProgramFromASignedPackageAndTouchesNothingOtherwise) {
  TempDir home;
  auto exe = installed_for_user(home.path);
  auto prefix = home.path / ".local";
  auto versions = exe.parent_path().parent_path();
  TempDir made;
  const std::string package = tarball_of(package_tree(made.path, "0.4.12", "new-build", false));
  FakeHttpServer server;
  UpdaterConfig config{server.url(), keys().pub, "0.4.11", exe};
  UpdateManifest offer;
  offer.version = "0.4.12";
  offer.url = server.url() + "/pkg";
  const auto before = folders_in(versions);
  ASSERT_EQ(before.size(), 1u);

  struct Case {
    const char* what;
    std::string response, signature;
    std::string error;  // how the failure begins
  };
  const std::string not_a_tarball = "new build";
  for (const Case& c : {
           Case{"a cut download",
                "HTTP/1.1 200 OK\r\nContent-Length: " + std::to_string(package.size()) +
                    "\r\nConnection: close\r\n\r\n" + package.substr(0, 1000),
                keys().sign(package), kIncompleteRefused},
           Case{"a bad signature", http_answer(package), keys().sign(package, false, "other"),
                std::string(kSignatureRefused) + "the package was signed with another key"},
           Case{"changed bytes", http_answer(package + "x"), keys().sign(package),
                std::string(kSignatureRefused) + "the package signature does not match"},
           Case{"a missing package", "HTTP/1.1 404 Not Found\r\nContent-Length: 0\r\n\r\n", keys().sign(package),
                "download failed: "},
           Case{"a signed file that is no package", http_answer(not_a_tarball), keys().sign(not_a_tarball),
                "cannot unpack the update: "},
       }) {
    server.response = c.response;
    offer.signature = c.signature;
    auto r = install_update(config, offer, {});
    ASSERT_FALSE(r.ok()) << c.what;
    EXPECT_TRUE(r.error().starts_with(c.error)) << c.what << ": " << r.error();
    EXPECT_EQ(slurp(prefix / "lib" / "pellow-marsk" / "pellow-marsk"), "#!/bin/sh\necho old-build\n") << c.what;
    EXPECT_EQ(folders_in(versions), before) << c.what;
  }

  server.response = http_answer(package);
  offer.signature = keys().sign(package);
  std::optional<std::uint64_t> announced;
  std::size_t received = 0;
  bool finished = false;
  DownloadEvents events{[&](std::optional<std::uint64_t> n) { announced = n; }, [&](std::size_t n) { received += n; },
                        [&] { finished = true; }};
  auto r = install_update(config, offer, events);
  ASSERT_TRUE(r.ok()) << r.error();
  EXPECT_EQ(announced, package.size());
  EXPECT_EQ(received, package.size());
  EXPECT_TRUE(finished);
  // Every file through the install's paths is the new version's; the dropped icon is gone.
  EXPECT_EQ(slurp(prefix / "bin" / "pellow-marsk"), "#!/bin/sh\necho new-build\n");
  EXPECT_EQ(slurp(prefix / "lib" / "pellow-marsk" / "vendor" / "adapter.js"), "new-build");
  EXPECT_EQ(slurp(prefix / kMetainfo), "new-build");
  EXPECT_FALSE(fs::exists(fs::symlink_status(prefix / kIcon)));
  EXPECT_EQ(fs::status(prefix / "bin" / "pellow-marsk").permissions() & fs::perms::owner_exec, fs::perms::owner_exec);
  // The old version stays until the new one starts; the one that started last forgets the rest.
  auto now = folders_in(versions);
  ASSERT_EQ(now.size(), 2u) << "no download left behind";
  EXPECT_TRUE(fs::exists(exe));
  forget_replaced_versions(exe);  // the old one, no longer in use: removes nothing
  EXPECT_EQ(folders_in(versions), now);
  // A copy of the old version still running holds it (its own open of its program, as another
  // process's would): neither the new version's start nor another install removes it.
  auto running_old = open_for_reading(exe);
  ASSERT_TRUE(running_old.ok());
  ASSERT_TRUE(*try_lock_file(*running_old, FileLock::Shared));
  auto new_exe = fs::canonical(prefix / "lib" / "pellow-marsk" / "pellow-marsk");
  forget_replaced_versions(new_exe);
  EXPECT_EQ(folders_in(versions), now);
  EXPECT_EQ(slurp(exe), "#!/bin/sh\necho old-build\n");
  sh("PM_INSTALL_PREFIX=" + prefix.string() + " bash " +
     (made.path / "pellow-marsk-0.4.12" / "install-user.sh").string() + " >/dev/null");
  EXPECT_TRUE(fs::exists(exe)) << "the install removed a version a copy runs";
  // Once it ends, the next start forgets it.
  running_old = FileHandle();
  new_exe = fs::canonical(prefix / "lib" / "pellow-marsk" / "pellow-marsk");
  forget_replaced_versions(new_exe);
  EXPECT_EQ(folders_in(versions), std::vector<std::string>{new_exe.parent_path().filename().string()});
}

// The signature vouches for the bytes, not for the release: a signed package of another version
// than the one offered, an offer no newer than this version, and a package whose folder is a link
// to elsewhere are each refused, and leave the install and the outside folder as they were.
TEST(Updater, InstallsOnlyTheOfferedNewerVersionFromRealFolders) {
  TempDir home;
  auto exe = installed_for_user(home.path);
  auto versions = exe.parent_path().parent_path();
  const auto before = folders_in(versions);
  TempDir made;
  const std::string older = tarball_of(package_tree(made.path / "a", "0.4.10", "older-build", true));
  const std::string same = tarball_of(package_tree(made.path / "b", "0.4.11", "same-build", true));
  const std::string newer = tarball_of(package_tree(made.path / "c", "0.4.13", "newer-build", true));
  // Its program folder a link to a folder outside the package.
  auto linked = package_tree(made.path / "d", "0.4.12", "linked-build", true);
  auto outside = made.path / "outside";
  fs::rename(linked / "lib" / "pellow-marsk", outside);
  fs::create_directory_symlink(outside, linked / "lib" / "pellow-marsk");
  const auto outside_before = names_in(outside);
  const std::string link = tarball_of(linked);
  FakeHttpServer server;
  UpdaterConfig config{server.url(), keys().pub, "0.4.11", exe};
  struct Case {
    const char* what;
    std::string offered, package;
    std::string error;
    bool fetched;
  };
  for (const Case& c : {
           Case{"a signed older package for a newer offer", "0.4.12", older,
                std::string(kUpdateRefused) + "the package holds version 0.4.10, not the offered 0.4.12", true},
           Case{"a signed package of this version", "0.4.12", same,
                std::string(kUpdateRefused) + "the package holds version 0.4.11, not the offered 0.4.12", true},
           Case{"a newer package than the one offered", "0.4.12", newer,
                std::string(kUpdateRefused) + "the package holds version 0.4.13, not the offered 0.4.12", true},
           Case{"an older offer, with its own package", "0.4.10", older,
                std::string(kUpdateRefused) + "version 0.4.10 is not newer than this one (0.4.11)", false},
           Case{"an offer of this version", "0.4.11", same,
                std::string(kUpdateRefused) + "version 0.4.11 is not newer than this one (0.4.11)", false},
           Case{"a program folder that is a link", "0.4.12", link,
                std::string(kUpdateRefused) + "the package's folders are links", true},
       }) {
    auto asked = server.requests().size();
    server.response = http_answer(c.package);
    UpdateManifest offer{c.offered, "", "", server.url() + "/pkg", keys().sign(c.package), json::object()};
    auto r = install_update(config, offer, {});
    ASSERT_FALSE(r.ok()) << c.what;
    EXPECT_EQ(r.error(), c.error) << c.what;
    EXPECT_EQ(server.requests().size() > asked, c.fetched) << c.what;
    EXPECT_EQ(slurp(home.path / ".local" / "bin" / "pellow-marsk"), "#!/bin/sh\necho old-build\n") << c.what;
    EXPECT_EQ(folders_in(versions), before) << c.what;
    EXPECT_EQ(names_in(outside), outside_before) << c.what;
  }
  // The installer the package carries refuses such a tree by itself too.
  auto refused = std::system(("PM_INSTALL_PREFIX=" + (home.path / ".local").string() + " bash " +
                              (linked / "install-user.sh").string() + " >/dev/null 2>&1")
                                 .c_str());
  EXPECT_NE(refused, 0);
  EXPECT_EQ(names_in(outside), outside_before);
  EXPECT_EQ(folders_in(versions), before);
}

// An install made before versions had folders of their own (the folder itself, its data files
// copied under share/): its first update moves it into one, and the copies become links into the
// new version, less what the new version does not ship.
TEST(Updater, AnEarlierInstallIsMovedIntoTheVersionsOnItsFirstUpdate) {
  TempDir home;
  auto prefix = home.path / ".local";
  auto lib = prefix / "lib" / "pellow-marsk";
  fs::create_directories(lib / "vendor");
  write_file(lib / "pellow-marsk", "old build");
  write_file(lib / ".installed-files", kIcon + "\n" + kMetainfo + "\n");
  for (const auto& f : {kIcon, kMetainfo}) {
    fs::create_directories((prefix / f).parent_path());
    write_file(prefix / f, "old copy");
  }
  TempDir made;
  const std::string package = tarball_of(package_tree(made.path, "0.4.12", "new-build", false));
  FakeHttpServer server;
  server.response = http_answer(package);
  UpdateManifest offer{"0.4.12", "", "", server.url() + "/pkg", keys().sign(package), json::object()};
  auto r = install_update(UpdaterConfig{server.url(), keys().pub, "0.4.11", lib / "pellow-marsk"}, offer, {});
  ASSERT_TRUE(r.ok()) << r.error();
  EXPECT_TRUE(fs::is_symlink(lib));
  EXPECT_EQ(slurp(lib / "pellow-marsk"), "#!/bin/sh\necho new-build\n");
  EXPECT_TRUE(fs::is_symlink(prefix / kMetainfo));
  EXPECT_EQ(slurp(prefix / kMetainfo), "new-build");
  EXPECT_FALSE(fs::exists(fs::symlink_status(prefix / kIcon)));
  // The earlier folder is kept as the replaced version until the new one starts.
  EXPECT_EQ(slurp(prefix / "lib" / "pellow-marsk-versions" / "earlier" / "pellow-marsk"), "old build");
}

// Only a per-user install has a whole program to replace: a bare copy (a build folder, an unpacked
// tarball) is refused before anything is fetched.
TEST(Updater, ACopyNoInstallLaidIsRefusedBeforeTheServer) {
  TempDir dir;
  auto exe = dir.path / "lib" / "pellow-marsk" / "pellow-marsk";
  fs::create_directories(exe.parent_path());
  write_file(exe, "old build");
  FakeHttpServer server;
  UpdaterConfig config{server.url(), keys().pub, "0.4.11", exe};
  auto checked = LinuxUpdater(config).check();
  ASSERT_FALSE(checked.ok());
  EXPECT_EQ(checked.error(), kNotInstalled);
  UpdateManifest offer{"0.4.12", "", "", server.url() + "/pkg", keys().sign("x"), json::object()};
  EXPECT_EQ(install_update(config, offer, {}).error(), kNotInstalled);
  EXPECT_TRUE(server.requests().empty());
  EXPECT_EQ(names_in(exe.parent_path()), std::vector<std::string>{"pellow-marsk"});
}

TEST(Updater, ARefusedVersionIsNotOfferedAgainInThisRun) {
  TempDir dir;
  auto exe = installed_for_user(dir.path);
  FakeHttpServer server;
  LinuxUpdater updater(UpdaterConfig{server.url(), keys().pub, "0.4.11", exe});
  auto manifest = [&](const std::string& version) {
    return http_answer(
        json{{"version", version},
             {"platforms",
              {{updater_platform_key(),
                {{"url", server.url() + "/pkg"}, {"signature", keys().sign("new build", false, "other")}}}}}}
            .dump());
  };
  server.response = manifest("0.4.12");
  auto offer = updater.check();
  ASSERT_TRUE(offer.ok()) << offer.error();
  // A second offer of the same version, made before the refusal (another window's toast).
  auto stale = updater.check();
  ASSERT_TRUE(stale.ok()) << stale.error();
  server.response = http_answer("new build");
  std::vector<std::string> told;
  auto tell = [&](const std::string& version, const std::string& why) { told.push_back(version + " " + why); };
  auto installed = updater.download_and_install((*offer)["rid"].get<std::uint64_t>(), [](const ojson&) {}, tell);
  ASSERT_FALSE(installed.ok());
  EXPECT_TRUE(installed.error().starts_with(kSignatureRefused)) << installed.error();
  EXPECT_EQ(slurp(exe), "#!/bin/sh\necho old-build\n");
  EXPECT_EQ(told, std::vector<std::string>{"0.4.12 " + installed.error()});
  // The stale offer is refused at once, with nothing fetched.
  auto fetched = server.requests().size();
  auto refetch = updater.download_and_install((*stale)["rid"].get<std::uint64_t>(), [](const ojson&) {}, tell);
  EXPECT_EQ(refetch.error(), installed.error());
  EXPECT_EQ(server.requests().size(), fetched);
  EXPECT_EQ(told.size(), 2u);
  // The same version is refused at once with the same reason; a later one is offered.
  server.response = manifest("0.4.12");
  auto again = updater.check();
  ASSERT_FALSE(again.ok());
  EXPECT_EQ(again.error(), installed.error());
  server.response = manifest("0.4.13");
  auto later = updater.check();
  ASSERT_TRUE(later.ok()) << later.error();
  EXPECT_EQ((*later)["version"], "0.4.13");
}

// The page drives the updater by the updater plugin's command names: the offer, the installation
// with its progress sent to the calling window only, and the plugin's refusals.
TEST(Updater, ThePageDrivesItByThePluginsCommands) {
  Harness h;
  TempDir dir;
  auto exe = installed_for_user(dir.path);
  const std::string package = tarball_of(package_tree(dir.path, "0.4.12", "new-build", true));
  FakeHttpServer server;
  h.app->manage(std::make_shared<LinuxUpdater>(UpdaterConfig{server.url(), keys().pub, "0.4.11", exe}));
  server.response = http_answer(json{
      {"version", "0.4.12"},
      {"platforms", {{updater_platform_key(), {{"url", server.url() + "/pkg"}, {"signature", keys().sign(package)}}}}}}
                                    .dump());
  auto offer = h.call("plugin:updater|check");
  ASSERT_TRUE(offer.ok()) << offer.error();
  EXPECT_EQ((*offer)["version"], "0.4.12");
  auto rid = (*offer)["rid"].get<std::uint64_t>();

  server.response = http_answer(package);
  auto done = h.call("plugin:updater|download_and_install", {{"rid", rid}}, "launcher-2");
  ASSERT_TRUE(done.ok()) << done.error();
  EXPECT_EQ(slurp(dir.path / ".local" / "bin" / "pellow-marsk"), "#!/bin/sh\necho new-build\n");
  auto events = h.shell.events_named("updater://progress");
  ASSERT_GE(events.size(), 3u);
  EXPECT_EQ(events.front().payload["event"], "Started");
  EXPECT_EQ(events.back().payload["event"], "Finished");
  for (const auto& e : events) {
    EXPECT_EQ(e.label.value_or("(every window)"), "launcher-2");
    EXPECT_EQ(e.payload["rid"], rid);
  }

  EXPECT_EQ(h.text("plugin:updater|download_and_install", {{"rid", -1}}),
            "ERR: invalid args `rid` for command `download_and_install`");
  EXPECT_EQ(h.text("plugin:updater|download_and_install", {{"rid", rid + 1}}), "ERR: unknown update");
  EXPECT_EQ(h.text("plugin:updater|install"),
            "ERR: plugin:updater|install is not supported by this shell: use plugin:updater|download_and_install");
}

TEST(Updater, AnUnwritableFolderLeavesTheProgramAlone) {
  TempDir dir;
  const std::string package = "new build";
  FakeHttpServer server;
  server.response = http_answer(package);
  UpdateManifest offer;
  offer.version = "0.4.12";
  offer.url = server.url() + "/pkg";
  offer.signature = keys().sign(package);
  fs::path exe;
  if (::geteuid() == 0) {
    // Permissions do not stop root: a read-only file system does.
    exe = "/proc/version";
  } else {
    exe = dir.path / "ro" / "pellow-marsk";
    fs::create_directories(exe.parent_path());
    write_file(exe, "old build");
    ::chmod(exe.parent_path().c_str(), 0555);
  }
  auto before = slurp(exe);
  auto r = install_update(UpdaterConfig{server.url(), keys().pub, "0.4.11", exe}, offer, {});
  EXPECT_FALSE(r.ok());
  EXPECT_EQ(slurp(exe), before);
  if (::geteuid() != 0) {
    EXPECT_TRUE(leftovers(exe.parent_path()).empty());
    ::chmod(exe.parent_path().c_str(), 0755);
  }
}

// The .deb's tree: /opt/pellow-marsk belongs to root and the user only reads it. The check and
// the installation both answer that the package manager updates this copy, before asking the
// server anything, and the tree stays as it was. Root writes anywhere, so as root the updater
// runs in a child that has become nobody.
TEST(Updater, ATreeThisUserCannotWriteIsLeftToThePackageManager) {
  TempDir dir;
  auto tree = dir.path / "opt" / "pellow-marsk";
  fs::create_directories(tree / "vendor");
  auto exe = tree / "pellow-marsk";
  write_file(exe, "packaged build");
  for (const auto& p : {dir.path, dir.path / "opt", tree / "vendor", exe}) ::chmod(p.c_str(), 0755);
  ::chmod(tree.c_str(), 0555);
  const std::string package = "new build";
  FakeHttpServer server;
  server.response = http_answer(package);
  UpdateManifest offer;
  offer.version = "0.4.12";
  offer.url = server.url() + "/pkg";
  offer.signature = keys().sign(package);
  UpdaterConfig config{server.url(), keys().pub, "0.4.11", exe};

  // A forked child (not a fresh process): the server and the tree seen afterwards are this test's.
  GTEST_FLAG_SET(death_test_style, "fast");
  EXPECT_EXIT(
      {
        if (::geteuid() == 0 && (::setgroups(0, nullptr) != 0 || ::setgid(65534) != 0 || ::setuid(65534) != 0))
          std::_Exit(3);
        LinuxUpdater updater(config);
        auto checked = updater.check();
        auto installed = install_update(config, offer, {});
        std::fprintf(stderr, "check: %s\ninstall: %s\n", checked.ok() ? "ok" : checked.error().c_str(),
                     installed.ok() ? "ok" : installed.error().c_str());
        std::_Exit(!checked.ok() && checked.error() == kPackageManaged && !installed.ok() &&
                           installed.error() == kPackageManaged
                       ? 0
                       : 1);
      },
      ::testing::ExitedWithCode(0), "check: .*package manager.*\ninstall: .*package manager");
  EXPECT_EQ(slurp(exe), "packaged build");
  EXPECT_EQ(std::distance(fs::directory_iterator(tree), fs::directory_iterator()), 2);
  EXPECT_TRUE(server.requests().empty());
  ::chmod(tree.c_str(), 0755);

  // The same tree, writable, is no per-user install either: still nothing asked of the server.
  auto checked = LinuxUpdater(config).check();
  ASSERT_FALSE(checked.ok());
  EXPECT_EQ(checked.error(), kNotInstalled);
  EXPECT_TRUE(server.requests().empty());
}

// The .deb lays a marker beside the executable: that copy is the package manager's even where this
// user (root, say) could write its folder. Neither the check nor the installation asks the server
// or touches the tree; without the marker the same writable tree goes on to the server.
TEST(Updater, ACopyThePackageInstalledIsLeftToThePackageManagerEvenWhenWritable) {
  TempDir dir;
  auto tree = dir.path / "opt" / "pellow-marsk";
  fs::create_directories(tree);
  auto exe = tree / "pellow-marsk";
  write_file(exe, "packaged build");
  write_file(tree / kPackageMarker, "dpkg\n");
  const std::string package = "new build";
  FakeHttpServer server;
  server.response = http_answer(package);
  UpdateManifest offer;
  offer.version = "0.4.12";
  offer.url = server.url() + "/pkg";
  offer.signature = keys().sign(package);
  UpdaterConfig config{server.url(), keys().pub, "0.4.11", exe};

  LinuxUpdater updater(config);
  auto checked = updater.check();
  auto installed = install_update(config, offer, {});
  ASSERT_FALSE(checked.ok());
  EXPECT_EQ(checked.error(), kPackageOwned);
  EXPECT_NE(checked.error().find("package manager"), std::string::npos);
  ASSERT_FALSE(installed.ok());
  EXPECT_EQ(installed.error(), kPackageOwned);
  EXPECT_EQ(slurp(exe), "packaged build");
  EXPECT_EQ(std::distance(fs::directory_iterator(tree), fs::directory_iterator()), 2);
  EXPECT_TRUE(server.requests().empty());

  // A per-user install, marked so by mistake, is still the package manager's.
  TempDir home;
  auto user_exe = installed_for_user(home.path);
  write_file(user_exe.parent_path() / kPackageMarker, "dpkg\n");
  EXPECT_EQ(LinuxUpdater(UpdaterConfig{server.url(), keys().pub, "0.4.11", user_exe}).check().error(), kPackageOwned);
  fs::remove(user_exe.parent_path() / kPackageMarker);
  server.response = http_answer(json{{"version", "0.4.11"}, {"platforms", json::object()}}.dump());
  auto unmarked = LinuxUpdater(UpdaterConfig{server.url(), keys().pub, "0.4.11", user_exe}).check();
  ASSERT_FALSE(unmarked.ok());
  EXPECT_NE(unmarked.error().find("platforms"), std::string::npos) << unmarked.error();
  EXPECT_EQ(server.requests().size(), 1u);
}
