#pragma once
// A D-Bus session bus of the test's own, without service activation, so that nothing else is started
// behind the test's back: a desktop service a test needs (a keyring, say) is started by the test.

#include <sys/types.h>

#include <filesystem>
#include <string>

namespace corvane::support {

class PrivateSessionBus {
 public:
  // Listens in `dir`, which must outlive the bus. Nothing runs when dbus-daemon is missing or did not
  // start (see available()).
  explicit PrivateSessionBus(const std::filesystem::path& dir);
  ~PrivateSessionBus();  // ends the daemon
  PrivateSessionBus(const PrivateSessionBus&) = delete;
  PrivateSessionBus& operator=(const PrivateSessionBus&) = delete;

  bool available() const { return !address_.empty(); }
  // The bus address for DBUS_SESSION_BUS_ADDRESS; empty when the bus did not start.
  const std::string& address() const { return address_; }

 private:
  pid_t pid_ = -1;
  std::string address_;
};

}  // namespace corvane::support
