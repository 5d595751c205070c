/*
 * Exercises the vault's secret commands and deploy token calls on the tests' own keyring. Values
 * go in through the program or secret-tool and are read back through either, so what the program
 * reports is checked against what the keyring holds. Secrets and tokens share one service and
 * differ by user, project/name for a secret and deploys/id for a token. The last two tests run in
 * child processes with no session bus to reach.
 */
#include <gtest/gtest.h>
#include <stdlib.h>

#include <chrono>
#include <set>

#include "harness.hpp"
#include "keyring.hpp"
#include "vault/vault.hpp"
#include "vault_fixture.hpp"

using namespace pm;
using namespace pm::test;

namespace {

// Takes in files and folders at every depth. Two results are equal when no path was added or
// removed; contents play no part.
std::set<std::string> files_under(const fs::path& root) {
  std::set<std::string> out;
  for (auto& e : fs::recursive_directory_iterator(root)) out.insert(e.path().string());
  return out;
}

}  // namespace

TEST_F(Vault, SetStoresTheTrimmedValueAndBlanksKeepIt) {
  EXPECT_EQ(h.text("secret_set", args(p, "deepinfra", "  k1  ")), "null");
  EXPECT_EQ(lookup(p + "/deepinfra"), "k1");
  EXPECT_EQ(h.text("secret_present", args(p, "deepinfra")), "true");
  EXPECT_EQ(read_secret(p, "deepinfra").value(), "k1");

  // The no-break space is trimmed as a blank too, so nothing is left to store and k1 must survive
  // the refusal.
  EXPECT_EQ(h.text("secret_set", args(p, "deepinfra", " \t\u00a0 ")), "ERR: empty key");
  EXPECT_EQ(lookup(p + "/deepinfra"), "k1");

  // Replacing keeps one entry; another project's secret of the same name is its own.
  EXPECT_EQ(h.text("secret_set", args(p, "deepinfra", "k2")), "null");
  EXPECT_EQ(h.text("secret_set", args("fedcba9876543210", "deepinfra", "other")), "null");
  EXPECT_EQ(read_secret(p, "deepinfra").value(), "k2");
  EXPECT_EQ(read_secret("fedcba9876543210", "deepinfra").value(), "other");
  std::string all = secret_tool("search --all service pellow-marsk user '" + p + "/deepinfra'");
  // First and last item header coincide when there is one item, but also when there is none, which
  // the label check below rules out.
  EXPECT_EQ(all.find("[/"), all.rfind("[/")) << all;  // one item
  EXPECT_NE(all.find("label = " + p + "/deepinfra.pellow-marsk"), std::string::npos) << all;
}

// An entry's user is project/name, so project deploys with name 17 would make deploys/17, the
// entry of deploy token 17.
TEST_F(Vault, ProjectIdsThatCouldNameAnotherEntryMakeNone) {
  ASSERT_TRUE(store_deploy_token("17", "tok").ok());
  for (std::string bad : {"deploys", "a/b", "deploys/17"}) {
    auto r = h.call("secret_set", args(bad, "17", "evil"));
    ASSERT_FALSE(r.ok()) << bad;
    EXPECT_TRUE(r.error().starts_with("coffre indisponible : ")) << r.error();
    // Presence answers a plain false for such an id, while setting, clearing and reading fail.
    EXPECT_EQ(h.text("secret_present", args(bad, "17")), "false");
    EXPECT_TRUE(h.text("secret_clear", args(bad, "17")).starts_with("ERR: coffre indisponible : "));
    EXPECT_FALSE(read_secret(bad, "17").ok());
  }
  EXPECT_EQ(deploy_key_token("17").value(), "tok");
  delete_deploy_token("17");
}

// Trimming happens on reading too, since another tool may store blanks around a value. Entries are
// found by service and user, whatever their label.
TEST_F(Vault, ValuesWrittenByOtherToolsReadTrimmed) {
  secret_tool("store --label=x service pellow-marsk user '" + p + "/typed'", "  spaced\n ");
  secret_tool("store --label=x service pellow-marsk user deploys/99", "\t tok99  ");
  EXPECT_EQ(h.text("secret_present", args(p, "typed")), "true");
  EXPECT_EQ(read_secret(p, "typed").value(), "spaced");
  EXPECT_EQ(deploy_key_token("99").value(), "tok99");
  // An empty value still counts as present.
  secret_tool("store --label=x service pellow-marsk user '" + p + "/empty'", "");
  EXPECT_EQ(h.text("secret_present", args(p, "empty")), "true");
}

TEST_F(Vault, ClearAndMissingEntries) {
  // Clearing an entry that was never set succeeds, so a caller need not check first.
  EXPECT_EQ(h.text("secret_clear", args(p, "never-set")), "null");
  EXPECT_EQ(h.text("secret_present", args(p, "never-set")), "false");
  EXPECT_EQ(read_secret(p, "never-set").error(), "no \u201cnever-set\u201d key for this project");

  ASSERT_EQ(h.text("secret_set", args(p, "gone", "v")), "null");
  EXPECT_EQ(h.text("secret_clear", args(p, "gone")), "null");
  EXPECT_EQ(h.text("secret_present", args(p, "gone")), "false");
  // Asks the keyring itself: the entry is gone, not just reported absent.
  EXPECT_EQ(lookup(p + "/gone"), "<secret-tool failed>");

  // Project ids are never looked up: an unregistered one has its own entries.
  EXPECT_EQ(h.text("secret_set", args("not-registered", "", "x")), "null");
  EXPECT_EQ(h.text("secret_present", args("not-registered", "")), "true");

  ASSERT_TRUE(store_deploy_token("5", " t5 ").ok());
  EXPECT_EQ(deploy_key_token("5").value(), "t5");
  delete_deploy_token("5");
  delete_deploy_token("5");  // already gone: ignored
  EXPECT_EQ(deploy_key_token("5").error(), "clé absente du coffre");
}

// GIO keeps one session bus connection per process: the unreachable bus gets a process of its
// own.
TEST(VaultWithoutBus, EveryCommandSaysTheVaultIsUnavailable) {
  // The threadsafe style starts the test binary afresh for the child, so no bus connection from
  // earlier tests is carried over.
  GTEST_FLAG_SET(death_test_style, "threadsafe");
  // A failed expectation in the child would not reach the parent, so the outcome goes into one
  // flag and out as the exit code. Besides the errors, it requires the three calls to end within 5
  // seconds and to leave no new file in the harness's folder.
  EXPECT_EXIT(
      {
        TempDir none;
        ::setenv("DBUS_SESSION_BUS_ADDRESS", ("unix:path=" + (none.path / "no-bus").string()).c_str(), 1);
        Harness h;
        auto before = files_under(h.env.dir.path);
        auto start = std::chrono::steady_clock::now();
        auto set = h.call("secret_set", {{"projectId", "0123456789abcdef"}, {"name", "deepinfra"}, {"value", "k"}});
        auto present = h.text("secret_present", {{"projectId", "0123456789abcdef"}, {"name", "deepinfra"}});
        auto token = deploy_key_token("1");
        auto took = std::chrono::steady_clock::now() - start;
        bool good = !set.ok() && set.error().starts_with("coffre indisponible : ") &&
                    present.starts_with("ERR: coffre indisponible : ") &&
                    token.error().starts_with("coffre indisponible : ") && took < std::chrono::seconds(5) &&
                    files_under(h.env.dir.path) == before;
        if (!good) fprintf(stderr, "set: %s; present: %s\n", set.ok() ? "ok" : set.error().c_str(), present.c_str());
        std::exit(good ? 0 : 1);
      },
      ::testing::ExitedWithCode(0), "");
}

// No bus named at all: said at once, without a bus of GIO's own started for it (on X11 it would
// start one through dbus-launch, and wait there on a keyring that is no one's).
TEST(VaultWithoutBus, NoSessionBusIsSaidAtOnce) {
  // The runtime folder is replaced as well as the address unset, because GIO can otherwise fall
  // back to a socket named bus in that folder.
  GTEST_FLAG_SET(death_test_style, "threadsafe");
  EXPECT_EXIT(
      {
        TempDir run;
        ::unsetenv("DBUS_SESSION_BUS_ADDRESS");
        ::setenv("XDG_RUNTIME_DIR", run.path.c_str(), 1);
        ::setenv("DISPLAY", ":65000", 1);  // a screen no one has: nothing is started on another's
        Harness h;
        auto set = h.call("secret_set", {{"projectId", "0123456789abcdef"}, {"name", "deepinfra"}, {"value", "k"}});
        auto token = deploy_key_token("1");
        const std::string said = "coffre indisponible : no session bus: DBUS_SESSION_BUS_ADDRESS is not set";
        bool good = !set.ok() && set.error() == said && !token.ok() && token.error() == said;
        if (!good) fprintf(stderr, "set: %s\n", set.ok() ? "ok" : set.error().c_str());
        std::exit(good ? 0 : 1);
      },
      ::testing::ExitedWithCode(0), "");
}
