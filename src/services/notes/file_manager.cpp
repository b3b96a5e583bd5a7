/*
 * Tries a D-Bus call on the session bus first and hands the path to the opener when that attempt
 * returns false. Without CORVANE_HAVE_GIO the opener is the sole route.
 */
#include "services/notes/file_manager.hpp"

#include <string>

#ifdef CORVANE_HAVE_GIO
#include <gio/gio.h>
#endif

namespace corvane::notes {

namespace {

#ifdef CORVANE_HAVE_GIO
// True when the session bus's file manager took the request. Never starts a bus of its own: an
// "autolaunch:" address (no session bus) counts as no file manager.
bool show_items_over_dbus(const std::filesystem::path& path) {
  GError* err = nullptr;
  gchar* address = g_dbus_address_get_for_bus_sync(G_BUS_TYPE_SESSION, nullptr, &err);
  if (!address) {
    g_clear_error(&err);
    return false;
  }
  std::string addr(address);
  g_free(address);
  if (addr.rfind("autolaunch:", 0) == 0) return false;
  // This opens a private connection rather than GLib's shared one, so closing it below cannot
  // disturb other users of the bus.
  GDBusConnection* bus = g_dbus_connection_new_for_address_sync(
      addr.c_str(),
      static_cast<GDBusConnectionFlags>(G_DBUS_CONNECTION_FLAGS_AUTHENTICATION_CLIENT |
                                        G_DBUS_CONNECTION_FLAGS_MESSAGE_BUS_CONNECTION),
      nullptr, nullptr, &err);
  if (!bus) {
    g_clear_error(&err);
    return false;
  }
  // g_filename_to_uri accepts absolute paths only and returns null for a relative one.
  std::filesystem::path absolute = std::filesystem::absolute(path);
  gchar* uri = g_filename_to_uri(absolute.c_str(), nullptr, nullptr);
  bool ok = false;
  if (uri) {
    const gchar* uris[] = {uri, nullptr};
    // Blocks the calling thread for up to 5000 ms; a timeout or error reply gives null, so `ok`
    // stays false. "^as" reads `uris` up to its null terminator.
    GVariant* reply = g_dbus_connection_call_sync(
        bus, "org.freedesktop.FileManager1", "/org/freedesktop/FileManager1", "org.freedesktop.FileManager1",
        "ShowItems", g_variant_new("(^ass)", uris, ""), nullptr, G_DBUS_CALL_FLAGS_NONE, 5000, nullptr, &err);
    if (reply) {
      g_variant_unref(reply);
      ok = true;
    }
    g_clear_error(&err);
    g_free(uri);
  }
  g_dbus_connection_close_sync(bus, nullptr, nullptr);
  g_object_unref(bus);
  return ok;
}
#endif

}  // namespace

void show_in_file_manager(const std::filesystem::path& path, Opener& opener) {
#ifdef CORVANE_HAVE_GIO
  if (show_items_over_dbus(path)) return;
#endif
  opener.reveal_path(path);
}

}  // namespace corvane::notes
