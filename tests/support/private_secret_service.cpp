/*
 * Runs a private dbus-daemon and a gnome-keyring-daemon on it, once per process, and reports
 * whether the keyring's default collection came up unlocked. PrivateSecretService forwards to the
 * KeyringDaemon singleton, whose start() launches the bus, reads its address, hands the keyring
 * its password and then polls it over D-Bus. Each step needs the result of the one before, so a
 * failure returns early with ok_ still false. Without CORVANE_HAVE_LIBSECRET the same interface
 * just reports that the service is unavailable.
 */
#include "support/private_secret_service.hpp"

#ifdef CORVANE_HAVE_LIBSECRET

#include <fcntl.h>
#include <gio/gio.h>
#include <poll.h>
#include <signal.h>
#include <sys/prctl.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <optional>
#include <string>
#include <vector>

#include "support/test_support.hpp"

namespace corvane::support {

namespace {

namespace fs = std::filesystem;

// Searches PATH here because spawn() uses execve, which does not. With "/usr/bin:/bin" the first
// piece ends at 8 and the next starts at 9; the last ends at the length, 13, so start becomes 14
// and the loop stops. An empty result means that nothing was found.
std::string find_program(const std::string& name) {
  const char* path = std::getenv("PATH");
  std::string dirs = path ? path : "/usr/bin:/bin";
  std::size_t start = 0;
  while (start <= dirs.size()) {
    std::size_t end = dirs.find(':', start);
    if (end == std::string::npos) end = dirs.size();
    fs::path candidate = fs::path(dirs.substr(start, end - start)) / name;
    if (::access(candidate.c_str(), X_OK) == 0) return candidate.string();
    start = end + 1;
  }
  return {};
}

// Starts `argv` with the given environment; its stdin and stdout are the given descriptors (-1: /dev/null).
// The child is killed when this process ends.
pid_t spawn(const std::vector<std::string>& argv, const std::vector<std::string>& env, int in_fd,
            int out_fd) {
  // Both arrays are built before fork(), so the child makes nothing but system calls until execve;
  // allocating there could hang if another thread held the heap lock at the fork. The pointers
  // refer to the strings in argv and env.
  std::vector<char*> args, envp;
  for (const auto& a : argv) args.push_back(const_cast<char*>(a.c_str()));
  args.push_back(nullptr);
  for (const auto& e : env) envp.push_back(const_cast<char*>(e.c_str()));
  envp.push_back(nullptr);
  // Close-on-exec applies to this descriptor but not to its dup2 copies, so the started program
  // keeps just 0, 1 and 2 of these.
  int null_fd = ::open("/dev/null", O_RDWR | O_CLOEXEC);
  pid_t pid = ::fork();
  if (pid == 0) {
    ::prctl(PR_SET_PDEATHSIG, SIGKILL);
    ::dup2(in_fd >= 0 ? in_fd : null_fd, 0);
    ::dup2(out_fd >= 0 ? out_fd : null_fd, 1);
    ::dup2(null_fd, 2);
    ::execve(args[0], args.data(), envp.data());
    ::_exit(127);
  }
  ::close(null_fd);
  // A program that could not be executed still yields a valid pid here (the child exits with 127);
  // start() notices it by the missing address or reply.
  return pid;
}

class KeyringDaemon {
 public:
  // The static's initialiser runs start() once even when several threads arrive together. The
  // object is never deleted, so its cleanup hangs on the atexit handler instead of a destructor.
  static KeyringDaemon& instance() {
    static KeyringDaemon* service = [] {
      auto* s = new KeyringDaemon();
      s->start();
      std::atexit([] { instance().stop(); });
      return s;
    }();
    return *service;
  }

  bool ok() const { return ok_; }
  const std::string& why() const { return why_; }

 private:
  void start() {
    const std::string bus = find_program("dbus-daemon");
    const std::string keyring = find_program("gnome-keyring-daemon");
    if (bus.empty() || keyring.empty()) {
      why_ = "dbus-daemon or gnome-keyring-daemon is not installed";
      return;
    }
    const fs::path root = tmp_->path();
    // The "run" folder becomes the keyring's XDG_RUNTIME_DIR, which the XDG specification wants
    // accessible to its owner alone, hence the mode 0700 set below.
    for (const char* d : {"home", "data", "config", "run"}) fs::create_directories(root / d);
    ::chmod((root / "run").c_str(), 0700);
    // A bus of our own, without service activation, so nothing else is started behind our back.
    const fs::path config = root / "bus.conf";
    // The stream is a temporary, so the file is flushed and closed at the end of this statement,
    // before the daemon reads it. With unix:dir the daemon picks the socket name itself, which is
    // why its address has to be read back.
    std::ofstream(config)
        << "<!DOCTYPE busconfig PUBLIC \"-//freedesktop//DTD D-Bus Bus Configuration 1.0//EN\"\n"
           " \"http://www.freedesktop.org/standards/dbus/1.0/busconfig.dtd\">\n"
           "<busconfig><type>session</type><listen>unix:dir="
        << root.string()
        << "</listen><auth>EXTERNAL</auth><policy context=\"default\">"
           "<allow send_destination=\"*\" eavesdrop=\"true\"/><allow eavesdrop=\"true\"/>"
           "<allow own=\"*\"/></policy></busconfig>\n";
    int out[2];
    if (::pipe2(out, O_CLOEXEC) != 0) return;
    // The daemon prints its address to descriptor 1, the pipe's write end. The parent closes its
    // own copy afterwards, so that a daemon that dies early shows up as end of file in
    // read_line().
    bus_pid_ =
        spawn({bus, "--config-file=" + config.string(), "--nofork", "--print-address=1"}, {}, -1, out[1]);
    ::close(out[1]);
    address_ = read_line(out[0]);
    ::close(out[0]);
    if (address_.empty()) {
      why_ = "the private session bus did not start";
      return;
    }

    int in[2];
    if (::pipe2(in, O_CLOEXEC) != 0) return;
    // This is the keyring's whole environment: home, data and config all point into the temporary
    // folder, so it does not work on the user's own keyrings.
    std::vector<std::string> env = {
        "DBUS_SESSION_BUS_ADDRESS=" + address_,       "HOME=" + (root / "home").string(),
        "XDG_DATA_HOME=" + (root / "data").string(),  "XDG_CONFIG_HOME=" + (root / "config").string(),
        "XDG_RUNTIME_DIR=" + (root / "run").string(), "PATH=/usr/bin:/bin"};
    keyring_pid_ = spawn({keyring, "--foreground", "--unlock", "--components=secrets"}, env, in[0], -1);
    ::close(in[0]);
    // With --unlock the daemon takes its password from stdin up to end of file. The terminating
    // null is left out, as it would count as part of the password, and closing the write end
    // completes the input.
    const char password[] = "test-keyring-password";
    [[maybe_unused]] auto n = ::write(in[1], password, sizeof password - 1);
    ::close(in[1]);

    ::setenv("DBUS_SESSION_BUS_ADDRESS", address_.c_str(), 1);
    if (!wait_until_unlocked()) {
      why_ = "gnome-keyring-daemon did not offer an unlocked default collection";
      return;
    }
    ok_ = true;
  }

  // One line from `fd`, waiting at most 5 s.
  static std::string read_line(int fd) {
    std::string line;
    // 100 rounds of 50 ms make the limit; end of file or a read error ends the wait sooner.
    for (int i = 0; i < 100 && line.find('\n') == std::string::npos; ++i) {
      pollfd p{fd, POLLIN, 0};
      if (::poll(&p, 1, 50) <= 0) continue;
      char buf[256];
      ssize_t got = ::read(fd, buf, sizeof buf);
      if (got <= 0) break;
      line.append(buf, static_cast<std::size_t>(got));
    }
    // A line without its newline may be cut short, so it counts as no line at all.
    auto nl = line.find('\n');
    return nl == std::string::npos ? std::string() : line.substr(0, nl);
  }

  // Polls the keyring until its default collection exists and is unlocked (at most about 5 s).
  bool wait_until_unlocked() {
    GError* err = nullptr;
    // MESSAGE_BUS_CONNECTION makes GLib send the Hello message that a bus demands before any other
    // call.
    GDBusConnection* conn = g_dbus_connection_new_for_address_sync(
        address_.c_str(),
        static_cast<GDBusConnectionFlags>(G_DBUS_CONNECTION_FLAGS_AUTHENTICATION_CLIENT |
                                          G_DBUS_CONNECTION_FLAGS_MESSAGE_BUS_CONNECTION),
        nullptr, nullptr, &err);
    if (!conn) {
      if (err) g_error_free(err);
      return false;
    }
    bool unlocked = false;
    for (int i = 0; i < 100 && !unlocked; ++i) {
      // Errors are normal in the first rounds, while the daemon has not yet taken its bus name or
      // has no default collection; they count as "not yet" and lead to another try after 50 ms.
      GVariant* reply = g_dbus_connection_call_sync(
          conn, "org.freedesktop.secrets", "/org/freedesktop/secrets/aliases/default",
          "org.freedesktop.DBus.Properties", "Get",
          g_variant_new("(ss)", "org.freedesktop.Secret.Collection", "Locked"), G_VARIANT_TYPE("(v)"),
          G_DBUS_CALL_FLAGS_NO_AUTO_START, 1000, nullptr, &err);
      if (reply) {
        GVariant* inner = nullptr;
        // Get wraps the property in a variant. Unpacking it gives a reference of its own, released
        // separately from the reply.
        g_variant_get(reply, "(v)", &inner);
        unlocked =
            inner && g_variant_is_of_type(inner, G_VARIANT_TYPE_BOOLEAN) && !g_variant_get_boolean(inner);
        if (inner) g_variant_unref(inner);
        g_variant_unref(reply);
      }
      // GLib wants the error pointer to be null at the start of a call, so it is cleared before
      // the next round.
      if (err) {
        g_error_free(err);
        err = nullptr;
      }
      if (!unlocked) ::usleep(50 * 1000);
    }
    g_object_unref(conn);
    return unlocked;
  }

  // Ends the keyring before the bus it is connected to. Waiting for each process also makes sure
  // that neither still uses the temporary folder when it is removed.
  void stop() {
    for (pid_t pid : {keyring_pid_, bus_pid_}) {
      if (pid <= 0) continue;
      ::kill(pid, SIGTERM);
      ::waitpid(pid, nullptr, 0);
    }
    keyring_pid_ = bus_pid_ = -1;
    tmp_.reset();
  }

  // Optional so that stop() can remove the folder; the object that holds it is never destroyed.
  std::optional<TempDir> tmp_{std::in_place};
  pid_t bus_pid_ = -1;
  pid_t keyring_pid_ = -1;
  std::string address_;
  bool ok_ = false;
  std::string why_;
};

}  // namespace

PrivateSecretService& PrivateSecretService::instance() {
  static PrivateSecretService service;
  // Starts the daemons now, so that DBUS_SESSION_BUS_ADDRESS is already set for a caller that does
  // not ask ok() first.
  KeyringDaemon::instance();
  return service;
}

bool PrivateSecretService::ok() const {
  return KeyringDaemon::instance().ok();
}

const std::string& PrivateSecretService::why() const {
  return KeyringDaemon::instance().why();
}

}  // namespace corvane::support

#else

namespace corvane::support {

PrivateSecretService& PrivateSecretService::instance() {
  static PrivateSecretService service;
  return service;
}

bool PrivateSecretService::ok() const {
  return false;
}

const std::string& PrivateSecretService::why() const {
  // Static because the caller gets a reference that must outlast the call.
  static const std::string kWhy = "built without libsecret";
  return kWhy;
}

}  // namespace corvane::support

#endif
