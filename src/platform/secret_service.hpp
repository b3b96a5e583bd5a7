#pragma once
// A thin layer over the desktop's Secret Service (libsecret): named text secrets of this application
// in the user's default keyring. Used by the credential store for its key.
//
// Nothing here shows a desktop prompt or waits for one in the caller's thread: a secret in a locked
// keyring is reported as locked (not unlocked), a secret is only stored in a default keyring that
// exists and is unlocked (making a keyring or unlocking one asks the user for a password), and every
// exchange is given up after a time limit. Unlocking is asked for on a thread of its own.

#include <chrono>
#include <optional>
#include <string>
#include <string_view>

namespace corvane::secret_service {

// How long one exchange with the Secret Service may take before it is given up.
inline constexpr std::chrono::milliseconds kDefaultTimeout{5000};

// Whether this process has a D-Bus session bus to talk to: DBUS_SESSION_BUS_ADDRESS is set, or
// $XDG_RUNTIME_DIR/bus is a socket. Without one nothing is attempted (no bus is ever launched).
bool session_bus_configured();

struct LookupResult {
  bool reachable = false;            // the service answered
  std::optional<std::string> value;  // the secret, when one is stored under the name and readable
  bool locked = false;               // a secret is stored under the name, in a locked keyring
  bool timed_out = false;            // the service did not answer in time
  std::string error;                 // why the service could not be used, when !reachable
};

LookupResult lookup_secret(std::string_view name, std::chrono::milliseconds timeout = kDefaultTimeout);

enum class StoreResult {
  Stored,
  NoDefaultKeyring,  // the service has no default keyring (making one would ask for a password)
  Locked,            // the default keyring is locked (unlocking it would ask for a password)
  Failed,            // the service could not be used or refused (`error` says why)
};

// Stores (or replaces) the secret under `name` in the default keyring.
StoreResult store_secret(std::string_view name, std::string_view label, std::string_view value,
                         std::string& error, std::chrono::milliseconds timeout = kDefaultTimeout);

// Asks the desktop, on a thread of its own, to unlock the keyring that holds the secret under `name`
// (the user answers a prompt, or the request is given up after a few minutes). Returns at once; false
// when such a request is still waiting.
bool request_unlock_in_background(std::string_view name);

// Removes the secret under `name`; true when the service answered (whether or not one was stored).
bool clear_secret(std::string_view name, std::string& error);

}  // namespace corvane::secret_service
