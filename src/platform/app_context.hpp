#pragma once
// The application context the shell starts from: the configuration (product, windows, security,
// plugin settings), the package information, the default window icon, the permission tables and the
// embedded front-end store. Built once at start and read-only afterwards.

#include <cstdint>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

#include "platform/asset_store.hpp"
#include "platform/permissions.hpp"

namespace corvane {

// One window the shell creates at start. Defaults are the shell's own.
struct WindowConfig {
  std::string label = "main";
  std::string url = "index.html";  // a page of the application itself
  std::string title = "Corvane";
  int width = 800;
  int height = 600;
  std::optional<int> min_width, min_height, max_width, max_height;
  std::optional<int> x, y;
  bool center = false;
  bool decorations = true;
  bool transparent = false;
  bool resizable = true;
  bool maximizable = true;
  bool minimizable = true;
  bool closable = true;
  bool visible = true;
  bool focus = true;
  bool focusable = true;
  bool create = true;
  bool fullscreen = false;
  bool maximized = false;
  bool always_on_top = false;
  bool always_on_bottom = false;
  bool visible_on_all_workspaces = false;
  bool skip_taskbar = false;
  bool content_protected = false;
  bool shadow = true;
  bool drag_drop_enabled = true;
  bool incognito = false;
  bool zoom_hotkeys_enabled = false;
  bool use_https_scheme = false;
};

struct SecurityConfig {
  std::optional<std::string> csp;
  std::optional<std::string> dev_csp;
  bool freeze_prototype = false;
  bool keep_csp_unmodified = false;
  bool asset_protocol_enabled = false;
  std::vector<std::string> asset_protocol_scope;
};

struct AppConfig {
  std::string product_name;
  std::string version;
  std::string identifier;
  std::vector<WindowConfig> windows;
  SecurityConfig security;
  bool global_api = true;  // the shell's global object in every page
  std::string dev_url;
  std::string frontend_dist;
  std::vector<std::string> bundle_icons;
  nlohmann::ordered_json plugins = nlohmann::ordered_json::object();
};

struct SemVer {
  uint64_t major = 0, minor = 0, patch = 0;
  std::string pre, build;
};

struct PackageInfo {
  std::string name;
  SemVer version;
  std::string authors;
  std::string description;
  std::string internal_name;
};

// Straight RGBA pixels, four bytes per pixel, referring to read-only data.
struct WindowIcon {
  int width = 0;
  int height = 0;
  std::span<const uint8_t> rgba;
};

struct AppContext {
  AppConfig config;
  PackageInfo package;
  WindowIcon default_window_icon;
  ResolvedPermissions permissions;
  std::shared_ptr<const FrontendAssetStore> assets;

  const WindowConfig* window(std::string_view label) const {
    for (const auto& w : config.windows)
      if (w.label == label) return &w;
    return nullptr;
  }
};

}  // namespace corvane
