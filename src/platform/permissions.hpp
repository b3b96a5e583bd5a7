#pragma once
// Which calls a page may make: the resolved permission record of the application context and the
// check the shell runs on every call before it reaches a handler.

#include <cstdint>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace corvane {

enum class ExecutionContext { Local, Remote };

struct AllowedCommandEntry {
  std::optional<uint64_t> scope_id;
  std::vector<std::string> window_patterns;   // glob patterns over window labels
  std::vector<std::string> webview_patterns;  // glob patterns over webview labels
  ExecutionContext context = ExecutionContext::Local;
  std::string remote_url_pattern;  // glob over the page URL, for remote entries only
};

// Keys are "plugin:<facility>|<command>".
using PermissionTable = std::map<std::string, std::vector<AllowedCommandEntry>>;

struct ResolvedPermissions {
  PermissionTable allowed;
  PermissionTable denied;
  // When off, the program's own commands (names without the "plugin:" prefix) are not looked up.
  bool app_command_check = false;
};

// Where a call comes from.
struct CallOrigin {
  bool app_page = false;  // the page is served by the application itself
  std::string page_url;
  std::string window_label;
  std::string webview_label;
};

// Nothing when the call may go on; otherwise the rejection text "Command {name} not allowed by ACL".
std::optional<std::string> check_call(const ResolvedPermissions& permissions, const CallOrigin& origin,
                                      std::string_view command);

}  // namespace corvane
