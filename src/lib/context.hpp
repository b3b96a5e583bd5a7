#pragma once
// The application context of Corvane: configuration, package information, default window icon,
// permission grants and the embedded front end, all fixed when the program is built.

#include <memory>

#include "platform/app_context.hpp"

namespace corvane {

inline constexpr std::string_view kProductName = "Corvane";
inline constexpr std::string_view kAppVersion = "0.2.14";
inline constexpr std::string_view kAppIdentifier = "com.corvane.app";

// Assembles the context around the given asset store.
AppContext create_app_context(std::shared_ptr<const FrontendAssetStore> assets);

// The window record "main".
WindowConfig main_window_config();
// The grants: which shell facilities the front end may call, from which windows.
ResolvedPermissions default_permissions();
// The 32 x 32 RGBA default window icon (read-only data).
WindowIcon default_window_icon();

// The front end compiled into the program (generated at build time).
const FrontendAssetStore& embedded_frontend_assets();

}  // namespace corvane
