#include "platform/secret_service.hpp"

#include <sys/stat.h>

#include <algorithm>
#include <cstdlib>
#include <string>

#ifdef CORVANE_HAVE_LIBSECRET
#include <libsecret/secret.h>
#endif

namespace corvane::secret_service {

bool session_bus_configured() {
  if (const char* addr = std::getenv("DBUS_SESSION_BUS_ADDRESS"); addr && *addr) return true;
  if (const char* run = std::getenv("XDG_RUNTIME_DIR"); run && *run) {
    struct stat st {};
    std::string bus = std::string(run) + "/bus";
    if (::stat(bus.c_str(), &st) == 0 && S_ISSOCK(st.st_mode)) return true;
  }
  return false;
}

#ifdef CORVANE_HAVE_LIBSECRET

namespace {

const SecretSchema* schema() {
  static const SecretSchema kSchema = [] {
    SecretSchema s{};
    s.name = "com.corvane.app.Secret";
    s.flags = SECRET_SCHEMA_NONE;
    s.attributes[0] = {"name", SECRET_SCHEMA_ATTRIBUTE_STRING};
    s.attributes[1] = {nullptr, SECRET_SCHEMA_ATTRIBUTE_STRING};
    return s;
  }();
  return &kSchema;
}

std::string take_error(GError* err) {
  std::string text = err && err->message ? err->message : "Secret Service error";
  if (err) g_error_free(err);
  return text;
}

}  // namespace

LookupResult lookup_secret(std::string_view name) {
  LookupResult r;
  if (!session_bus_configured()) {
    r.error = "no D-Bus session bus";
    return r;
  }
  std::string n(name);
  GError* err = nullptr;
  gchar* value = secret_password_lookup_sync(schema(), nullptr, &err, "name", n.c_str(), nullptr);
  if (err) {
    r.error = take_error(err);
    if (value) secret_password_free(value);
    return r;
  }
  r.reachable = true;
  if (value) {
    r.value = std::string(value);
    secret_password_free(value);
  }
  return r;
}

bool store_secret(std::string_view name, std::string_view label, std::string_view value, std::string& error) {
  if (!session_bus_configured()) {
    error = "no D-Bus session bus";
    return false;
  }
  std::string n(name), l(label), v(value);
  GError* err = nullptr;
  gboolean ok = secret_password_store_sync(schema(), SECRET_COLLECTION_DEFAULT, l.c_str(), v.c_str(), nullptr,
                                           &err, "name", n.c_str(), nullptr);
  std::fill(v.begin(), v.end(), '\0');
  if (err || !ok) {
    error = take_error(err);
    return false;
  }
  return true;
}

bool clear_secret(std::string_view name, std::string& error) {
  if (!session_bus_configured()) {
    error = "no D-Bus session bus";
    return false;
  }
  std::string n(name);
  GError* err = nullptr;
  secret_password_clear_sync(schema(), nullptr, &err, "name", n.c_str(), nullptr);
  if (err) {
    error = take_error(err);
    return false;
  }
  return true;
}

#else

LookupResult lookup_secret(std::string_view) {
  return LookupResult{false, std::nullopt, "built without libsecret"};
}

bool store_secret(std::string_view, std::string_view, std::string_view, std::string& error) {
  error = "built without libsecret";
  return false;
}

bool clear_secret(std::string_view, std::string& error) {
  error = "built without libsecret";
  return false;
}

#endif

}  // namespace corvane::secret_service
