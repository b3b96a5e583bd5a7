/*
 * Loads and stores the settings, checks and changes the lock password, and lists the system fonts.
 * The password change arrives as one JSON record, so its struct and field mapping are defined
 * ahead of the registration that uses them.
 */
#include "commands/settings_commands.hpp"

#include "platform/fonts.hpp"
#include "services/settings/lock_password.hpp"
#include "services/settings/settings.hpp"

namespace corvane {

struct ChangePasswordRequest {
  std::string current_password;
  std::string new_password;
};

}  // namespace corvane

// Must stay above register_settings_commands, since a specialization has to be declared before the
// first use that would instantiate it.
template <>
struct corvane::json::Record<corvane::ChangePasswordRequest> {
  static constexpr std::string_view name = "ChangePasswordRequest";
  static const auto& fields() {
    using T = corvane::ChangePasswordRequest;
    // These strings are the JSON keys the front end sends, so renaming one changes the command's
    // interface. The tuple is built once, on the first call.
    static const auto f = std::make_tuple(json::field("current_password", &T::current_password),
                                          json::field("new_password", &T::new_password));
    return f;
  }
};

namespace corvane {

void register_settings_commands(CommandTable& t) {
  t.sync("get_settings", {}, [](CommandContext&) { return load_settings(); });

  // A record from the front end never replaces the lock password (only change_password does).
  t.sync("save_settings", {"settings"},
         [](CommandContext&, Settings settings) { store_settings(settings, LockHashSource::Stored); });

  t.sync("verify_password", {"password"}, [](CommandContext&, std::string password) {
    // The check needs only the stored hash, so the credentials are left out of the load.
    Settings s = load_settings_without_credentials();
    return verify_password_hash(password, s.lock_password_hash);
  });

  t.sync("change_password", {"req"}, [](CommandContext&, ChangePasswordRequest req) {
    change_lock_password(req.current_password, req.new_password);
  });

  t.sync("get_system_fonts", {}, [](CommandContext&) { return list_system_fonts(); });
}

}  // namespace corvane
