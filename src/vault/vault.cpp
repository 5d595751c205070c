/*
 * Keeps deploy tokens and project secrets in the desktop's Secret Service, under one service name
 * and a user text that tells the entries apart. Each operation first opens an entry, which checks
 * that the keyring answers and builds that text, then stores, looks up or removes by it. The
 * commands at the end do the same for the page's arguments and turn the outcome into JSON.
 */
#include "vault/vault.hpp"

#include <string_view>

#include "core/commands.hpp"
#include "core/text.hpp"
#include "platform/secret_service.hpp"
#include "vault/command_bodies.hpp"

namespace pm {
namespace {

constexpr const char* kUnavailable = "coffre indisponible : ";
// Compares the characters, not the pointers: callers recognise this failure by how its text
// begins, so the two constants must stay equal.
static_assert(std::string_view(kUnavailable) == kVaultUnavailable);

// Connecting comes first so that a locked or unreachable keyring gets its own error before any
// lookup could take it for a missing entry. Success does not mean that the entry exists.
Result<VaultEntry> open_entry(std::string user) {
  auto reached = secret_service::connect();
  if (!reached.ok() && reached.error() == secret_service::kLocked) return Err(kVaultLocked);
  if (!reached.ok()) return Err(kUnavailable + reached.error());
  return VaultEntry{std::move(user)};
}

Result<void> write_entry(const VaultEntry& e, const std::string& value) {
  auto r = secret_service::store(kVaultService, e.user, value);
  if (!r.ok()) return Err("cannot write to the vault: " + r.error());
  return {};
}

// The value, trimmed; nothing for a missing or unreadable one.
std::optional<std::string> read_entry(const VaultEntry& e) {
  auto r = secret_service::lookup(kVaultService, e.user);
  if (!r.ok() || !r->has_value()) return std::nullopt;
  // Two dereferences: one for the Result, one for the optional inside it.
  return trim(**r);
}

}  // namespace

Result<VaultEntry> open_key_vault_entry(const std::string& key_id) { return open_entry("deploys/" + key_id); }

// "deploys/<id>" names deploy tokens: a project id that could spell one (or another project's
// entry) would let a project secret replace a token.
bool refused_project_id(const std::string& project_id) {
  // Without this, project "deploys" with name "k1" would reach the token "deploys/k1", and project
  // "a/b" with name "c" would share "a/b/c" with project "a" and name "b/c".
  return project_id == "deploys" || project_id.find('/') != std::string::npos;
}

Result<VaultEntry> open_secret_vault_entry(const std::string& project_id, const std::string& name) {
  // This refusal begins like an unreachable keyring's error, so a caller that must tell them apart
  // asks refused_project_id, as secret_present_command does.
  if (refused_project_id(project_id)) return Err(std::string(kUnavailable) + "project id refused: " + project_id);
  return open_entry(project_id + "/" + name);
}

Result<std::string> deploy_key_token(const std::string& key_id) {
  auto entry = TRY(open_key_vault_entry(key_id));
  auto value = read_entry(entry);
  if (!value) return Err("clé absente du coffre");
  return *value;
}

Result<void> store_deploy_token(const std::string& key_id, const std::string& token) {
  auto entry = TRY(open_key_vault_entry(key_id));
  return write_entry(entry, token);
}

void delete_deploy_token(const std::string& key_id) {
  auto entry = open_key_vault_entry(key_id);
  if (entry.ok()) (void)secret_service::remove(kVaultService, entry->user);
}

Result<std::string> read_secret(const std::string& project_id, const std::string& name) {
  auto entry = TRY(open_secret_vault_entry(project_id, name));
  auto value = read_entry(entry);
  if (!value) return Err("no \u201c" + name + "\u201d key for this project");
  return *value;
}

Result<ojson> secret_set_command(Args& a) {
  auto project_id = TRY(a.str("projectId"));
  auto name = TRY(a.str("name"));
  auto value = trim(TRY(a.str("value")));
  // Tested after the trim, so a value of blanks alone is refused and leaves the stored one in
  // place.
  if (value.empty()) return Err("empty key");
  auto entry = TRY(open_secret_vault_entry(project_id, name));
  TRY(write_entry(entry, value));
  return ojson(nullptr);
}

Result<ojson> secret_present_command(Args& a) {
  auto project_id = TRY(a.str("projectId"));
  auto name = TRY(a.str("name"));
  auto entry = open_secret_vault_entry(project_id, name);
  // A locked or unreachable keyring is not an absent key: the page says which it is, in the words
  // dictation uses for it.
  if (!entry.ok() && !refused_project_id(project_id)) return Err(entry.error());
  // Only a refused project id gets here: no secret can be stored under it, so the answer is a
  // plain no.
  if (!entry.ok()) return ojson(false);
  auto r = secret_service::lookup(kVaultService, entry->user);
  return ojson(r.ok() && r->has_value());
}

Result<ojson> secret_clear_command(Args& a) {
  auto project_id = TRY(a.str("projectId"));
  auto name = TRY(a.str("name"));
  auto entry = TRY(open_secret_vault_entry(project_id, name));
  auto removed = secret_service::remove(kVaultService, entry.user);
  // Unlike delete_deploy_token, a failed removal is reported.
  if (!removed.ok()) return Err("suppression impossible : " + removed.error());
  return ojson(nullptr);
}

}  // namespace pm
