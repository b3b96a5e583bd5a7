/*
 * Reads, stores and clears named secrets in the desktop keyring through libsecret; a build without
 * it gets stubs that report failure. Lookup and store check for a session bus, then open the
 * service under a Deadline that cancels their blocking calls when the time is up. They report a
 * locked keyring and leave it locked. Unlocking is a separate request on a background thread that
 * hands no result back, so a caller has to look the secret up again to see its effect.
 */
#include "platform/secret_service.hpp"

#include <sys/stat.h>

#include <algorithm>
#include <atomic>
#include <condition_variable>
#include <cstdlib>
#include <mutex>
#include <string>
#include <thread>

#ifdef CORVANE_HAVE_LIBSECRET
#include <libsecret/secret.h>
#endif

namespace corvane::secret_service {

// Finds out whether a bus is configured without connecting to it, so true does not mean that a
// service will answer. An empty variable counts as unset. With XDG_RUNTIME_DIR at /run/user/1000,
// the fallback looks for a socket at /run/user/1000/bus; an ordinary file there does not count.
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

// How long a request to unlock the keyring waits for the user before it is dismissed.
constexpr std::chrono::minutes kUnlockWait{3};

const SecretSchema* schema() {
  static const SecretSchema kSchema = [] {
    SecretSchema s{};
    s.name = "com.corvane.app.Secret";
    // With this flag libsecret matches the schema name as well as the attributes, so items stored
    // under another schema name are not found.
    s.flags = SECRET_SCHEMA_NONE;
    s.attributes[0] = {"name", SECRET_SCHEMA_ATTRIBUTE_STRING};
    // The null name ends the attribute list.
    s.attributes[1] = {nullptr, SECRET_SCHEMA_ATTRIBUTE_STRING};
    return s;
  }();
  return &kSchema;
}

// Takes ownership of `err`, which must not be used afterwards. Null is accepted and gives the
// general text.
std::string take_error(GError* err) {
  std::string text = err && err->message ? err->message : "Secret Service error";
  if (err) g_error_free(err);
  return text;
}

// Cancels the exchanges made with `cancellable` once `limit` has passed (libsecret then dismisses a
// prompt it is waiting for), unless the object ends first.
class Deadline {
 public:
  explicit Deadline(std::chrono::milliseconds limit) : cancellable_(g_cancellable_new()) {
    timer_ = std::thread([this, limit] {
      std::unique_lock lk(mu_);
      // The predicate keeps a spurious wake-up from cancelling early; the branch runs only if
      // `done_` is still false at the limit.
      if (!cv_.wait_for(lk, limit, [&] { return done_; })) {
        // Set before cancelling, so that a call which returns because of the cancellation already
        // finds passed() true.
        passed_ = true;
        g_cancellable_cancel(cancellable_);
      }
    });
  }
  ~Deadline() {
    {
      std::lock_guard lk(mu_);
      done_ = true;
    }
    cv_.notify_all();
    // The notification ends the wait early, and the join must come before the unref because the
    // thread still uses the cancellable.
    timer_.join();
    g_object_unref(cancellable_);
  }
  Deadline(const Deadline&) = delete;
  Deadline& operator=(const Deadline&) = delete;

  GCancellable* cancellable() const { return cancellable_; }
  bool passed() const { return passed_; }

 private:
  GCancellable* cancellable_;
  std::mutex mu_;
  std::condition_variable cv_;
  bool done_ = false;
  std::atomic<bool> passed_{false};
  std::thread timer_;
};

// Owns a GObject reference.
template <class T>
struct Ref {
  T* p = nullptr;
  ~Ref() {
    if (p) g_object_unref(p);
  }
};

// The table borrows the key and the characters of `name` and frees neither. The object must
// therefore stay in place, uncopied, for as long as a call uses the table.
struct Attributes {
  std::string name;
  GHashTable* table = g_hash_table_new(g_str_hash, g_str_equal);
  explicit Attributes(std::string_view n) : name(n) {
    g_hash_table_insert(table, const_cast<char*>("name"), name.data());
  }
  ~Attributes() { g_hash_table_unref(table); }
};

struct ItemList {
  GList* items = nullptr;
  ~ItemList() { g_list_free_full(items, g_object_unref); }
};

// The service with a session open; nullptr with `error` (and `timed_out`) set.
SecretService* open_service(const Deadline& deadline, std::string& error, bool& timed_out) {
  GError* err = nullptr;
  SecretService* service = secret_service_get_sync(SECRET_SERVICE_OPEN_SESSION, deadline.cancellable(), &err);
  if (!service) {
    timed_out = deadline.passed();
    error = take_error(err);
  }
  return service;
}

std::string timed_out_text(std::chrono::milliseconds limit) {
  return "the Secret Service did not answer within " + std::to_string(limit.count()) + " ms";
}

// The text of a failed exchange (freeing `err`): the time limit when it was what ended it.
std::string failure_text(GError* err, const Deadline& deadline, std::chrono::milliseconds limit) {
  std::string text = take_error(err);
  return deadline.passed() ? timed_out_text(limit) : text;
}

}  // namespace

LookupResult lookup_secret(std::string_view name, std::chrono::milliseconds timeout) {
  LookupResult r;
  if (!session_bus_configured()) {
    r.error = "no D-Bus session bus";
    return r;
  }
  // One limit covers the whole lookup: with 2000 ms, an opening that takes 1500 ms leaves 500 ms
  // for the search. Declared first, it is destroyed after everything that uses its cancellable.
  Deadline deadline(timeout);
  Ref<SecretService> service{open_service(deadline, r.error, r.timed_out)};
  if (!service.p) {
    if (r.timed_out) r.error = timed_out_text(timeout);
    return r;
  }
  Attributes attributes(name);
  GError* err = nullptr;
  // Locked items are listed but left locked: unlocking would show a prompt.
  ItemList found{secret_service_search_sync(
      service.p, schema(), attributes.table,
      static_cast<SecretSearchFlags>(SECRET_SEARCH_ALL | SECRET_SEARCH_LOAD_SECRETS), deadline.cancellable(),
      &err)};
  if (err) {
    r.error = failure_text(err, deadline, timeout);
    r.timed_out = deadline.passed();
    return r;
  }
  // Set once the search has succeeded, so reachable with no value and not locked means that no
  // readable secret was found under the name.
  r.reachable = true;
  bool any_locked = false;
  // Stops at the first item that yields a secret. A locked item followed by an unlocked one gives
  // the value, and `locked` stays false.
  for (GList* l = found.items; l && !r.value; l = l->next) {
    SecretItem* item = SECRET_ITEM(l->data);
    if (secret_item_get_locked(item)) {
      any_locked = true;
      continue;
    }
    if (SecretValue* value = secret_item_get_secret(item)) {
      gsize length = 0;
      const gchar* bytes = secret_value_get(value, &length);
      // The explicit length keeps any zero bytes inside the secret.
      r.value = std::string(bytes, length);
      secret_value_unref(value);
    }
  }
  r.locked = !r.value && any_locked;
  return r;
}

StoreResult store_secret(std::string_view name, std::string_view label, std::string_view value,
                         std::string& error, std::chrono::milliseconds timeout) {
  if (!session_bus_configured()) {
    error = "no D-Bus session bus";
    return StoreResult::Failed;
  }
  Deadline deadline(timeout);
  bool timed_out = false;
  Ref<SecretService> service{open_service(deadline, error, timed_out)};
  if (!service.p) {
    if (timed_out) error = timed_out_text(timeout);
    return StoreResult::Failed;
  }
  GError* err = nullptr;
  Ref<SecretCollection> collection{secret_collection_for_alias_sync(
      service.p, SECRET_COLLECTION_DEFAULT, SECRET_COLLECTION_NONE, deadline.cancellable(), &err)};
  if (err) {
    error = failure_text(err, deadline, timeout);
    return StoreResult::Failed;
  }
  // Null without an error means that no collection has the default alias, which is told apart from
  // a failed exchange.
  if (!collection.p) return StoreResult::NoDefaultKeyring;
  if (secret_collection_get_locked(collection.p)) return StoreResult::Locked;

  Attributes attributes(name);
  std::string l(label), v(value);
  SecretValue* secret = secret_value_new(v.data(), static_cast<gssize>(v.size()), "text/plain");
  // secret_value_new() has made its own copy, so overwriting this one does not change what is
  // stored.
  std::fill(v.begin(), v.end(), '\0');
  // Replacing updates an item with the same attributes, so storing a name twice does not leave two
  // items.
  Ref<SecretItem> item{secret_item_create_sync(collection.p, schema(), attributes.table, l.c_str(), secret,
                                               SECRET_ITEM_CREATE_REPLACE, deadline.cancellable(), &err)};
  secret_value_unref(secret);
  if (err || !item.p) {
    error = failure_text(err, deadline, timeout);
    return StoreResult::Failed;
  }
  return StoreResult::Stored;
}

bool request_unlock_in_background(std::string_view name) {
  static std::atomic<bool> waiting{false};
  // exchange() returns the previous value, so only one request runs at a time and a second caller
  // gets false. True means started, not unlocked.
  if (waiting.exchange(true)) return false;
  // Detached: the request may wait for the user for minutes and must not hold up an exit. It shares
  // nothing with its caller.
  std::thread([n = std::string(name)] {
    {
      Deadline deadline(kUnlockWait);
      std::string error;
      bool timed_out = false;
      Ref<SecretService> service{open_service(deadline, error, timed_out)};
      if (service.p) {
        Attributes attributes(n);
        GError* err = nullptr;
        // Secrets are not loaded here, as only the lock state matters.
        ItemList found{secret_service_search_sync(service.p, schema(), attributes.table, SECRET_SEARCH_ALL,
                                                  deadline.cancellable(), &err)};
        if (err) g_error_free(err);
        // This list borrows its items from `found`, so only its nodes are freed below; `unlocked`
        // holds references of its own and is freed with them.
        GList* locked = nullptr;
        for (GList* l = found.items; l; l = l->next)
          if (secret_item_get_locked(SECRET_ITEM(l->data))) locked = g_list_prepend(locked, l->data);
        if (locked) {
          GList* unlocked = nullptr;
          err = nullptr;
          secret_service_unlock_sync(service.p, locked, deadline.cancellable(), &unlocked, &err);
          if (err) g_error_free(err);
          g_list_free_full(unlocked, g_object_unref);
          g_list_free(locked);
        }
      }
    }
    // Cleared after the block, once the timer thread has been joined and the references released,
    // so a new request cannot overlap this one.
    waiting = false;
  }).detach();
  return true;
}

bool clear_secret(std::string_view name, std::string& error) {
  if (!session_bus_configured()) {
    error = "no D-Bus session bus";
    return false;
  }
  std::string n(name);
  GError* err = nullptr;
  // Runs without a cancellable, so no time limit applies. The result is judged by `err` alone:
  // clearing a name that has no item also returns true.
  secret_password_clear_sync(schema(), nullptr, &err, "name", n.c_str(), nullptr);
  if (err) {
    error = take_error(err);
    return false;
  }
  return true;
}

#else

LookupResult lookup_secret(std::string_view, std::chrono::milliseconds) {
  return LookupResult{false, std::nullopt, false, false, "built without libsecret"};
}

StoreResult store_secret(std::string_view, std::string_view, std::string_view, std::string& error,
                         std::chrono::milliseconds) {
  error = "built without libsecret";
  return StoreResult::Failed;
}

// False, as no request is started.
bool request_unlock_in_background(std::string_view) {
  return false;
}

bool clear_secret(std::string_view, std::string& error) {
  error = "built without libsecret";
  return false;
}

#endif

}  // namespace corvane::secret_service
