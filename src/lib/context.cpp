/*
 * Builds the fixed application context that run() hands to the shell: product and window settings,
 * updater settings, package data, the icon and the table of granted plugin commands.
 * create_app_context gathers these pieces and takes the frontend assets from its caller. The
 * icon's pixels are computed at compile time, and the context only refers to them. Nothing here
 * reads a file or the environment.
 */
#include "lib/context.hpp"

#include <array>
#include <cstdint>

namespace corvane {

namespace {

// A disc in the product colour with a white open ring; transparent outside the disc.
constexpr std::array<uint8_t, 32 * 32 * 4> make_icon() {
  // The zero fill gives alpha 0 to the pixels the loop skips, which keeps the corners transparent.
  std::array<uint8_t, 32 * 32 * 4> px{};
  for (int y = 0; y < 32; ++y) {
    for (int x = 0; x < 32; ++x) {
      // Half-pixel units around the centre.
      const int dx = 2 * x + 1 - 32, dy = 2 * y + 1 - 32;
      // The centre lies between pixels 15 and 16, so dx and dy are odd, from -31 to 31, and the
      // radii below are twice their pixel size: 30 means 15 pixels.
      const int r2 = dx * dx + dy * dy;
      uint8_t* p = &px[static_cast<size_t>((y * 32 + x) * 4)];
      if (r2 > 30 * 30) continue;
      // The ring leaves out the quarter facing right, where |dy| < dx. In row 16, x = 7 gives dx =
      // -17, dy = 1 and r2 = 290, within 169 to 441, so it turns white; x = 24 gives the same r2
      // with dx = 17 and keeps the disc colour.
      const bool ring = r2 >= 13 * 13 && r2 <= 21 * 21 && !(dx > 0 && (dy < 0 ? -dy : dy) < dx);
      p[0] = ring ? 255 : 22;
      p[1] = ring ? 255 : 112;
      p[2] = ring ? 255 : 140;
      p[3] = 255;
    }
  }
  return px;
}

constexpr auto kIconPixels = make_icon();

constexpr std::string_view kUpdaterPubkey =
    "dW50cnVzdGVkIGNvbW1lbnQ6IG1pbmlzaWduIHB1YmxpYyBrZXkgRjEzRDQxREI3N0E4MTJDRgpSV1RQRXFoMzIwRTk4U1Y4ZVlZbzdr"
    "b0k5WmIxNnB4ZFBrN0hPMklGb25EQ080SzZQZkk5ZDlWbAo=";

}  // namespace

WindowConfig main_window_config() {
  WindowConfig w;
  // Must equal kMainWindow, by which the tray and a second launch find the window, and must appear
  // in the window list of the entry in default_permissions.
  w.label = "main";
  w.url = "index.html";
  w.title = std::string(kProductName);
  w.width = 1280;
  w.height = 800;
  w.min_width = 900;
  w.min_height = 600;
  w.decorations = false;
  w.transparent = true;
  return w;
}

// The span points into kIconPixels, which has static storage, so copies of the icon stay valid
// until the process ends.
WindowIcon default_window_icon() {
  return WindowIcon{32, 32, std::span<const uint8_t>(kIconPixels)};
}

ResolvedPermissions default_permissions() {
  struct Grant {
    std::string_view facility;
    std::initializer_list<std::string_view> commands;
  };
  static const Grant kGrants[] = {
      {"app",
       {"bundle_type", "identifier", "name", "register_listener", "remove_listener",
        "supports_multiple_windows", "version", "shell_version"}},
      {"event", {"emit", "emit_to", "listen", "unlisten"}},
      {"image", {"from_bytes", "from_path", "new", "rgba", "size"}},
      {"menu",
       {"append",
        "create_default",
        "get",
        "insert",
        "is_checked",
        "is_enabled",
        "items",
        "new",
        "popup",
        "prepend",
        "remove",
        "remove_at",
        "set_accelerator",
        "set_as_app_menu",
        "set_as_help_menu_for_nsapp",
        "set_as_window_menu",
        "set_as_windows_menu_for_nsapp",
        "set_checked",
        "set_enabled",
        "set_icon",
        "set_text",
        "text"}},
      {"path",
       {"basename", "dirname", "extname", "is_absolute", "join", "normalize", "resolve",
        "resolve_directory"}},
      {"resources", {"close"}},
      {"tray",
       {"get_by_id", "new", "remove_by_id", "set_icon", "set_icon_as_template", "set_icon_with_as_template",
        "set_menu", "set_show_menu_on_left_click", "set_temp_dir_path", "set_title", "set_tooltip",
        "set_visible"}},
      {"webview", {"get_all_webviews", "internal_toggle_devtools", "webview_position", "webview_size"}},
      {"window",
       {// the default set: queries and the internal maximize toggle
        "activity_name", "available_monitors", "current_monitor", "cursor_position", "get_all_windows",
        "inner_position", "inner_size", "internal_toggle_maximize", "is_always_on_top", "is_closable",
        "is_decorated", "is_enabled", "is_focused", "is_fullscreen", "is_maximizable", "is_maximized",
        "is_minimizable", "is_minimized", "is_resizable", "is_visible", "monitor_from_point",
        "outer_position", "outer_size", "primary_monitor", "scale_factor", "scene_identifier", "theme",
        "title",
        // window controls granted one by one
        "close", "maximize", "minimize", "set_focus", "start_dragging", "toggle_maximize", "unmaximize"}},
      // "open" is granted twice: by the dialog default set and on its own.
      {"dialog", {"message", "open", "save", "open"}},
      {"shell", {"open"}},
  };
  const AllowedCommandEntry entry{std::nullopt, {"main", "pet-window"}, {}, ExecutionContext::Local, {}};
  ResolvedPermissions p;
  // Keys take the form "plugin:window|close". Each grant appends to its key's list, so a name
  // listed twice, as "open" under dialog, ends with two equal entries.
  for (const auto& g : kGrants)
    for (auto c : g.commands)
      p.allowed["plugin:" + std::string(g.facility) + "|" + std::string(c)].push_back(entry);
  // The table holds only "plugin:" keys; the program's own commands, such as quit_app, have no
  // entry in it.
  p.app_command_check = false;
  return p;
}

AppContext create_app_context(std::shared_ptr<const FrontendAssetStore> assets) {
  AppContext ctx;
  AppConfig& c = ctx.config;
  c.product_name = std::string(kProductName);
  c.version = std::string(kAppVersion);
  c.identifier = std::string(kAppIdentifier);
  c.windows = {main_window_config()};
  c.dev_url = "http://localhost:5679/";
  c.frontend_dist = "../dist";
  c.security.asset_protocol_enabled = false;
  c.security.asset_protocol_scope = {"**"};
  c.global_api = true;
  c.bundle_icons = {"icons/32x32.png", "icons/128x128.png", "icons/128x128@2x.png", "icons/icon.icns",
                    "icons/icon.ico"};
  nlohmann::ordered_json updater = nlohmann::ordered_json::object();
  // The braces make a JSON array of one string here, while the nested pair for "windows" below
  // makes an object.
  updater["endpoints"] = {"https://updates.corvane.app/latest.json"};
  updater["pubkey"] = std::string(kUpdaterPubkey);
  updater["windows"] = {{"installMode", "passive"}};
  c.plugins["updater"] = std::move(updater);

  ctx.package.name = std::string(kProductName);
  // Set apart from the kAppVersion text above, so a version change must touch both;
  // register_update_state takes the updater's current version from this one.
  ctx.package.version = SemVer{0, 2, 14, {}, {}};
  ctx.package.authors = "Corvane developers";
  ctx.package.description = "Corvane - Markdown Note App";
  ctx.package.internal_name = "app";

  ctx.default_window_icon = default_window_icon();
  ctx.permissions = default_permissions();
  ctx.assets = std::move(assets);
  return ctx;
}

}  // namespace corvane
