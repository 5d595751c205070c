#pragma once
// A real Secret Service for the vault tests: a private D-Bus session bus (no service
// activation) with gnome-keyring-daemon on it, its login keyring unlocked, HOME and XDG folders
// in a temporary folder. Started once per test process, since GIO keeps one session bus
// connection per process, and ended by pid when the process's tests end.

#include <string>

namespace pm::test {

// Starts the bus and the keyring when not yet running and points DBUS_SESSION_BUS_ADDRESS at
// the bus. Answers the bus address, or throws.
const std::string& use_test_keyring();

// Ends the keyring and the bus by pid (the tests' environment does it after the last test).
void stop_test_keyring();

// Locks the keyring's default collection, as the desktop does after a time or on a lock screen.
void lock_test_keyring();
// Unlocks it with its password, as the person would in the desktop's prompt.
void unlock_test_keyring();

// Runs secret-tool on the test bus with `args` and `input` on its standard input; answers its
// standard output.
std::string secret_tool(const std::string& args, const std::string& input = "");

}  // namespace pm::test
