#pragma once
// A real Secret Service for the keyring tests: a private D-Bus session bus and a gnome-keyring-daemon
// with an unlocked login keyring in a temporary folder, started once for the test process; while it
// runs, DBUS_SESSION_BUS_ADDRESS points at its bus. Not available where dbus-daemon or
// gnome-keyring-daemon is missing (why() says so).

#include <string>

namespace corvane::support {

class PrivateSecretService {
 public:
  // Started on first use, ended when the process exits.
  static PrivateSecretService& instance();

  bool ok() const;
  const std::string& why() const;

 private:
  PrivateSecretService() = default;
};

}  // namespace corvane::support
