#pragma once
// The desktop's Secret Service (libsecret over D-Bus): items found by the two attributes
// `service` and `user` alone, labelled "<user>.<service>", holding UTF-8 text. There is no
// fallback to a file: when no Secret Service answers, every call fails with the reason, and a
// service that never answers ends the call at its time-out ("the system keyring did not answer
// within N s").

#include <optional>
#include <string>

#include "core/result.hpp"

namespace pm::secret_service {

// The error of every call made while the default collection stays locked.
inline constexpr const char* kLocked = "the system keyring is locked";
// The error of every call when the environment names no session bus.
inline constexpr const char* kNoBus = "no session bus: DBUS_SESSION_BUS_ADDRESS is not set";

// Reaches the Secret Service (the session bus, then a session with the service) and, when its
// default collection is locked, asks the service to unlock it: the desktop shows its prompt and
// the call waits for the person's answer. The error is the system's description, or kLocked
// when the collection stays locked (the prompt was dismissed, or none could be shown).
Result<void> connect();

// Creates or replaces the item of (service, user).
Result<void> store(const std::string& service, const std::string& user, const std::string& value);
// The item's value; nothing when there is no such item. A value that is not UTF-8 text is an
// error.
Result<std::optional<std::string>> lookup(const std::string& service, const std::string& user);
// Removes every item of (service, user); answers whether one existed.
Result<bool> remove(const std::string& service, const std::string& user);

}  // namespace pm::secret_service
