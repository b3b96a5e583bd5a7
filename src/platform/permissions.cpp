/*
 * Decides whether a call may go on by matching its origin against the permission tables. An
 * allowed entry has to fit the page's context first, then its window or its webview. The
 * application's own page goes through the denied table before the allowed one, and can skip both
 * for commands without the facility prefix.
 */
#include "platform/permissions.hpp"

#include <fnmatch.h>

namespace corvane {

namespace {

bool glob_match(const std::string& pattern, const std::string& text) {
  // Without flags, `*` also matches `/`, so one star in a URL pattern spans several path segments.
  return ::fnmatch(pattern.c_str(), text.c_str(), 0) == 0;
}

bool any_match(const std::vector<std::string>& patterns, const std::string& text) {
  for (const auto& p : patterns)
    if (glob_match(p, text)) return true;
  return false;
}

bool entry_matches(const AllowedCommandEntry& e, const CallOrigin& origin) {
  if (origin.app_page) {
    if (e.context != ExecutionContext::Local) return false;
  } else {
    if (e.context != ExecutionContext::Remote || !glob_match(e.remote_url_pattern, origin.page_url))
      return false;
  }
  // Either label is enough. An empty webview label is left out because a bare `*` would match it.
  return any_match(e.window_patterns, origin.window_label) ||
         (!origin.webview_label.empty() && any_match(e.webview_patterns, origin.webview_label));
}

bool table_allows(const PermissionTable& table, const CallOrigin& origin, std::string_view command) {
  auto it = table.find(std::string(command));
  if (it == table.end()) return false;
  for (const auto& e : it->second)
    if (entry_matches(e, origin)) return true;
  return false;
}

std::string refusal(std::string_view command) {
  return "Command " + std::string(command) + " not allowed by ACL";
}

}  // namespace

std::optional<std::string> check_call(const ResolvedPermissions& permissions, const CallOrigin& origin,
                                      std::string_view command) {
  // Pages the application does not serve itself are held to the table whatever the name.
  if (!origin.app_page) {
    if (table_allows(permissions.allowed, origin, command)) return std::nullopt;
    return refusal(command);
  }
  const bool facility = command.starts_with("plugin:");
  if (!facility && !permissions.app_command_check) return std::nullopt;
  auto denied = permissions.denied.find(std::string(command));
  // A non-empty list refuses outright, without comparing its patterns or context with the origin.
  if (denied != permissions.denied.end() && !denied->second.empty()) return refusal(command);
  if (table_allows(permissions.allowed, origin, command)) return std::nullopt;
  return refusal(command);
}

}  // namespace corvane
