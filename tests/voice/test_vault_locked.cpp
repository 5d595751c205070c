// A locked keyring, read by the vault's commands and by dictation: never taken for an absent key.
#include <gtest/gtest.h>

#include <cstdio>
#include <cstdlib>

#include "harness.hpp"
#include "vault/vault.hpp"
#include "vault_fixture.hpp"

using namespace pm;
using namespace pm::test;

TEST_F(Vault, ALockedKeyringIsNeverAnAbsentKey) {
  ASSERT_EQ(h.text("secret_set", args(p, "deepinfra", "k-locked")), "null");
  ASSERT_TRUE(store_deploy_token("41", "tok41").ok());
  lock_test_keyring();
  struct Reopen {
    ~Reopen() { unlock_test_keyring(); }  // whatever happens, the next tests find it open
  } guard;
  // The service is asked to unlock; with no prompt to show here, the keyring stays locked and
  // every command says so, whatever it was asked.
  const std::string locked = std::string("ERR: ") + kVaultLocked;
  EXPECT_EQ(h.text("secret_present", args(p, "deepinfra")), locked);
  EXPECT_EQ(h.text("secret_present", args(p, "never-set")), locked);
  EXPECT_EQ(h.text("secret_set", args(p, "deepinfra", "k2")), locked);
  EXPECT_EQ(h.text("secret_clear", args(p, "deepinfra")), locked);
  EXPECT_EQ(read_secret(p, "deepinfra").error(), kVaultLocked);
  // Dictation too: its key may well be there.
  EXPECT_EQ(h.text("voice_transcribe", {{"projectId", p}, {"audio", json::array({65, 66})}, {"mime", "audio/webm"}}),
            locked);
  EXPECT_EQ(deploy_key_token("41").error(), kVaultLocked);
  EXPECT_EQ(store_deploy_token("42", "t").error(), kVaultLocked);
  // Once the person unlocks it, the same entries read as before, unchanged.
  unlock_test_keyring();
  EXPECT_EQ(h.text("secret_present", args(p, "deepinfra")), "true");
  EXPECT_EQ(read_secret(p, "deepinfra").value(), "k-locked");
  EXPECT_EQ(deploy_key_token("41").value(), "tok41");
  delete_deploy_token("41");
}

// With no keyring at all, dictation says what the settings say: the keyring cannot be reached,
// not that the key is missing. (GIO keeps one session bus per process: a process of its own.)
TEST(VaultWithoutBus, DictationNamesTheKeyringAsTheSettingsDo) {
  GTEST_FLAG_SET(death_test_style, "threadsafe");
  EXPECT_EXIT(
      {
        TempDir none;
        ::setenv("DBUS_SESSION_BUS_ADDRESS", ("unix:path=" + (none.path / "no-bus").string()).c_str(), 1);
        Harness h;
        auto present = h.text("secret_present", {{"projectId", "0123456789abcdef"}, {"name", "deepinfra"}});
        auto voice =
            h.text("voice_transcribe",
                   {{"projectId", "0123456789abcdef"}, {"audio", json::array({65, 66})}, {"mime", "audio/webm"}});
        bool good = present.starts_with("ERR: coffre indisponible : ") && voice == present;
        if (!good) fprintf(stderr, "present: %s; voice: %s\n", present.c_str(), voice.c_str());
        std::exit(good ? 0 : 1);
      },
      ::testing::ExitedWithCode(0), "");
}
