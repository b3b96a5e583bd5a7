#pragma once
// A thin layer over the desktop's Secret Service (libsecret): named text secrets of this application
// in the user's default keyring. Used by the credential store for its key.

#include <optional>
#include <string>
#include <string_view>

namespace corvane::secret_service {

// Whether this process has a D-Bus session bus to talk to: DBUS_SESSION_BUS_ADDRESS is set, or
// $XDG_RUNTIME_DIR/bus is a socket. Without one nothing is attempted (no bus is ever launched).
bool session_bus_configured();

struct LookupResult {
  bool reachable = false;            // the service answered
  std::optional<std::string> value;  // the secret, when one is stored under the name
  std::string error;                 // why the service could not be used, when !reachable
};

LookupResult lookup_secret(std::string_view name);

// Stores (or replaces) the secret under `name` in the default collection. False, with `error` set,
// when the service cannot be used.
bool store_secret(std::string_view name, std::string_view label, std::string_view value, std::string& error);

// Removes the secret under `name`; true when the service answered (whether or not one was stored).
bool clear_secret(std::string_view name, std::string& error);

}  // namespace corvane::secret_service
