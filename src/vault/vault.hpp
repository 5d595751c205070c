#pragma once
// The credential vault: deploy tokens and per-project secrets in the desktop's Secret Service,
// never in a file. Entries are (service "pellow-marsk", user "deploys/<key id>") for deploy
// tokens and (service "pellow-marsk", user "<projectId>/<name>") for project secrets. Nothing
// is cached: every operation reaches the service.

#include <string>

#include "core/result.hpp"

namespace pm {

class CommandTable;

inline constexpr const char* kVaultService = "pellow-marsk";

// Every vault operation's error while the system keyring stays locked (the desktop was asked to
// unlock it); the page shows it in its language. Never "absent": the key may well be there.
inline constexpr const char* kVaultLocked = "the system keyring is locked: unlock it, then try again";
// The start of every error of a keyring that cannot be reached (no service, or none that answers).
inline constexpr const char* kVaultUnavailable = "coffre indisponible : ";

// An entry whose store was reached.
struct VaultEntry {
  std::string user;
};

// Fails with "coffre indisponible : " and the reason, or with kVaultLocked.
Result<VaultEntry> open_key_vault_entry(const std::string& key_id);
Result<VaultEntry> open_secret_vault_entry(const std::string& project_id, const std::string& name);

// The deploy token, trimmed: "coffre indisponible : …", or "clé absente du coffre" for any read
// failure.
Result<std::string> deploy_key_token(const std::string& key_id);
// "coffre indisponible : …", "cannot write to the vault: …".
Result<void> store_deploy_token(const std::string& key_id, const std::string& token);
// Every failure, a missing entry included, is ignored.
void delete_deploy_token(const std::string& key_id);

// The secret, trimmed: "coffre indisponible : …", or "no “<name>” key for this project".
Result<std::string> read_secret(const std::string& project_id, const std::string& name);

// secret_set, secret_present, secret_clear (commands.cpp).
void register_vault_commands(CommandTable& table);

}  // namespace pm
