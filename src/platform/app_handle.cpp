#include "platform/app_handle.hpp"

#include <system_error>

#include "utils/error.hpp"
#include "utils/process.hpp"

namespace corvane {

namespace {

// Starts `xdg-open arg` and returns once it has started, never waiting for it to end: where no
// desktop is known, xdg-open runs the browser or file manager itself until the user closes it. Only a
// failure to start it is reported.
void launch_xdg_open(const std::string& arg) {
  if (int rc = spawn_detached("xdg-open", {arg}, true); rc != 0)
    throw io_error(std::error_code(rc, std::system_category()));
}

}  // namespace

void XdgOpener::open_path(const std::filesystem::path& path) {
  launch_xdg_open(path.string());
}

void XdgOpener::reveal_path(const std::filesystem::path& path) {
  launch_xdg_open(path.has_parent_path() ? path.parent_path().string() : path.string());
}

void XdgOpener::open_url(const std::string& url) {
  auto lower = url.substr(0, 8);
  for (auto& c : lower) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
  if (lower.rfind("http://", 0) != 0 && lower.rfind("https://", 0) != 0 && lower.rfind("mailto:", 0) != 0)
    throw app_error("INVALID_URL", "only http, https and mailto links can be opened");
  launch_xdg_open(url);
}

void HeadlessApp::emit(std::string_view event, const nlohmann::ordered_json& payload) {
  std::lock_guard lk(mu_);
  if (sink_) sink_(event, payload);
}

}  // namespace corvane
