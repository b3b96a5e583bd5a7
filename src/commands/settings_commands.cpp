#include "commands/settings_commands.hpp"

#include "platform/fonts.hpp"
#include "services/settings/lock_password.hpp"
#include "services/settings/settings.hpp"
#include "utils/log.hpp"

namespace corvane {

struct ChangePasswordRequest {
  std::string current_password;
  std::string new_password;
};

}  // namespace corvane

template <>
struct corvane::json::Record<corvane::ChangePasswordRequest> {
  static constexpr std::string_view name = "ChangePasswordRequest";
  static const auto& fields() {
    using T = corvane::ChangePasswordRequest;
    static const auto f = std::make_tuple(json::field("current_password", &T::current_password),
                                          json::field("new_password", &T::new_password));
    return f;
  }
};

namespace corvane {

namespace {

// The stored hash when settings.json can be read; a record from the front end never replaces the lock
// password (only change_password does). Without a readable file the record's own hash is kept, so a
// damaged file can still be replaced, but only when it is a hash the verifier can check: anything else
// would lock the user out for good, so the initial lock code's hash is stored instead.
std::string stored_lock_hash_or(const std::string& fallback) {
  try {
    return load_settings_without_credentials().lock_password_hash;
  } catch (const AppError&) {
    if (is_usable_password_hash(fallback)) return fallback;
    log::warn("corvane::settings",
              "the lock password hash of the saved settings is not usable; the initial lock code is set");
    return hash_password(initial_lock_code());
  }
}

}  // namespace

void register_settings_commands(CommandTable& t) {
  t.sync("get_settings", {}, [](CommandContext&) { return load_settings(); });

  t.sync("save_settings", {"settings"}, [](CommandContext&, Settings settings) {
    settings.lock_password_hash = stored_lock_hash_or(settings.lock_password_hash);
    store_settings(settings);
  });

  t.sync("verify_password", {"password"}, [](CommandContext&, std::string password) {
    Settings s = load_settings_without_credentials();
    return verify_password_hash(password, s.lock_password_hash);
  });

  t.sync("change_password", {"req"}, [](CommandContext&, ChangePasswordRequest req) {
    Settings s = load_settings();
    if (!verify_password_hash(req.current_password, s.lock_password_hash))
      throw AppError("INVALID_PASSWORD", "Current password is incorrect");
    s.lock_password_hash = hash_password(req.new_password);
    store_settings(s);
  });

  t.sync("get_system_fonts", {}, [](CommandContext&) { return list_system_fonts(); });
}

}  // namespace corvane
