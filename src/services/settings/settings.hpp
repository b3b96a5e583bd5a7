#pragma once
// The settings record, kept in settings.json in the app data folder and read afresh by every caller.

#include <cstdint>
#include <optional>
#include <string>

#include "utils/json.hpp"

namespace corvane {

struct ApiConfig {
  std::string api_key;  // credential
  std::string model_name;
  bool operator==(const ApiConfig&) const = default;
};

struct ExchangeApiConfig {
  std::string api_key;     // credential
  std::string api_secret;  // credential
  std::string passphrase;  // credential
  double base_money = 0.0;
  bool operator==(const ExchangeApiConfig&) const = default;
};

struct CoinSettings {
  std::string signal_server_url;
  std::string order_server_url;
  uint32_t refresh_interval_minutes = 1;
  ExchangeApiConfig binance;
  ExchangeApiConfig okx;
  ExchangeApiConfig bitget;
  bool operator==(const CoinSettings&) const = default;
};

struct AgufuturesSettings {
  std::string signal_server_url;
  std::string order_server_url;
  bool enabled = false;
  uint32_t refresh_interval_minutes = 1;
  bool operator==(const AgufuturesSettings&) const = default;
};

// Field defaults are the values a read takes for an absent key; default_settings() differs in
// font_family.
struct Settings {
  std::string lock_password_hash;
  uint32_t recycle_days = 15;
  uint32_t page_size = 20;
  uint32_t auto_lock_minutes = 0;
  std::string theme;
  ApiConfig glm5_api;
  ApiConfig deepseek_api;
  uint16_t api_port = 18080;
  bool api_enabled = false;
  std::string font_family;
  uint32_t font_size = 18;
  std::string font_color;
  std::string language = "zh";
  CoinSettings coin_settings;
  AgufuturesSettings agu_settings;
  AgufuturesSettings futures_settings;
  AgufuturesSettings bond_settings;
  AgufuturesSettings cb_settings;
  std::optional<std::string> api_base_url;
  bool proxy_enabled = false;
  uint16_t proxy_port = 7890;
  bool operator==(const Settings&) const = default;
};

// The record of a fresh installation (lock_password_hash empty; load_settings fills it on creation).
Settings default_settings();
std::string default_language();

// Reads settings.json, creating it with the default record and the initial lock code when missing.
// A credential that cannot be turned back now (its key damaged, unreadable or in a keyring that does
// not answer, or a value protected on another machine) reads as empty; settings.json keeps it.
Settings load_settings();
// The same, for readers that use no credential: the credential fields are left empty and the
// credential key is not used.
Settings load_settings_without_credentials();

// Where the lock password hash of a stored record comes from.
enum class LockHashSource {
  Record,  // the record's own
  // The hash settings.json holds (a record from the front end never changes the lock password). When
  // the file cannot be read, the record's own when it can be checked, else the initial lock code's.
  Stored,
};

// Replaces settings.json (through a temporary file and a rename) with the record, credentials
// protected. A credential the record leaves empty while settings.json holds it in a form that cannot be
// turned back now keeps its stored form: load_settings handed it out as empty, so an empty value is no
// sign that the user cleared it. A new credential that cannot be protected (its key damaged or
// unreadable) fails with CREDENTIAL_ERROR and nothing is written. Writes are serialised in the process.
void store_settings(const Settings& settings, LockHashSource hash = LockHashSource::Record);

// Replaces the lock password hash alone after checking `current_password` against the stored one:
// INVALID_PASSWORD "Current password is incorrect", VERIFY_ERROR for a stored hash that cannot be
// checked, HASH_ERROR, and the errors of load_settings and store_settings. Every other value of
// settings.json stays as stored (credentials are not read). The settings lock is held from the read to
// the write, and the file is read again just before the write, so that no save is lost.
void change_lock_password(const std::string& current_password, const std::string& new_password);

// settings.json as text, and back; credentials are left as they are.
std::string settings_to_file_text(const Settings& settings);
Settings settings_from_text(std::string_view text);

// The initial lock code the build was configured with.
std::string initial_lock_code();

// Turns every credential field through `f` (protect for writing, unprotect after reading).
template <class F>
void for_each_credential(Settings& s, F&& f) {
  f(s.glm5_api.api_key);
  f(s.deepseek_api.api_key);
  for (ExchangeApiConfig* a : {&s.coin_settings.binance, &s.coin_settings.okx, &s.coin_settings.bitget}) {
    f(a->api_key);
    f(a->api_secret);
    f(a->passphrase);
  }
}

}  // namespace corvane

template <>
struct corvane::json::Record<corvane::ApiConfig> {
  static constexpr std::string_view name = "ApiConfig";
  static const auto& fields() {
    using T = corvane::ApiConfig;
    static const auto f = std::make_tuple(json::field("api_key", &T::api_key, json::defaulted),
                                          json::field("model_name", &T::model_name, json::defaulted));
    return f;
  }
};

template <>
struct corvane::json::Record<corvane::ExchangeApiConfig> {
  static constexpr std::string_view name = "ExchangeApiConfig";
  static const auto& fields() {
    using T = corvane::ExchangeApiConfig;
    static const auto f = std::make_tuple(json::field("api_key", &T::api_key, json::defaulted),
                                          json::field("api_secret", &T::api_secret, json::defaulted),
                                          json::field("passphrase", &T::passphrase, json::defaulted),
                                          json::field("base_money", &T::base_money, json::defaulted));
    return f;
  }
};

template <>
struct corvane::json::Record<corvane::CoinSettings> {
  static constexpr std::string_view name = "CoinSettings";
  static const auto& fields() {
    using T = corvane::CoinSettings;
    static const auto f = std::make_tuple(
        json::field("signal_server_url", &T::signal_server_url, json::defaulted),
        json::field("order_server_url", &T::order_server_url, json::defaulted),
        json::field("refresh_interval_minutes", &T::refresh_interval_minutes, [] { return uint32_t{1}; }),
        json::field("binance", &T::binance, json::defaulted), json::field("okx", &T::okx, json::defaulted),
        json::field("bitget", &T::bitget, json::defaulted));
    return f;
  }
};

template <>
struct corvane::json::Record<corvane::AgufuturesSettings> {
  static constexpr std::string_view name = "AgufuturesSettings";
  static const auto& fields() {
    using T = corvane::AgufuturesSettings;
    static const auto f = std::make_tuple(
        json::field("signal_server_url", &T::signal_server_url, json::defaulted),
        json::field("order_server_url", &T::order_server_url, json::defaulted),
        json::field("enabled", &T::enabled, json::defaulted),
        json::field("refresh_interval_minutes", &T::refresh_interval_minutes, [] { return uint32_t{1}; }));
    return f;
  }
};

template <>
struct corvane::json::Record<corvane::Settings> {
  static constexpr std::string_view name = "Settings";
  static const auto& fields() {
    using T = corvane::Settings;
    static const auto f = std::make_tuple(
        json::field("lock_password_hash", &T::lock_password_hash),
        json::field("recycle_days", &T::recycle_days, [] { return uint32_t{15}; }),
        json::field("page_size", &T::page_size, [] { return uint32_t{20}; }),
        json::field("auto_lock_minutes", &T::auto_lock_minutes), json::field("theme", &T::theme),
        json::field("glm5_api", &T::glm5_api, json::defaulted),
        json::field("deepseek_api", &T::deepseek_api, json::defaulted),
        json::field("api_port", &T::api_port, [] { return uint16_t{18080}; }),
        json::field("api_enabled", &T::api_enabled, json::defaulted),
        json::field("font_family", &T::font_family, json::defaulted),
        json::field("font_size", &T::font_size, [] { return uint32_t{18}; }),
        json::field("font_color", &T::font_color, json::defaulted),
        json::field("language", &T::language, [] { return std::string("zh"); }),
        json::field("coin_settings", &T::coin_settings, json::defaulted),
        json::field("agu_settings", &T::agu_settings, json::defaulted),
        json::field("futures_settings", &T::futures_settings, json::defaulted),
        json::field("bond_settings", &T::bond_settings, json::defaulted),
        json::field("cb_settings", &T::cb_settings, json::defaulted),
        json::field("api_base_url", &T::api_base_url, json::defaulted),
        json::field("proxy_enabled", &T::proxy_enabled, json::defaulted),
        json::field("proxy_port", &T::proxy_port, [] { return uint16_t{7890}; }));
    return f;
  }
};
