#include "platform/app_handle.hpp"

#include <spawn.h>
#include <sys/wait.h>

#include <cerrno>
#include <system_error>

#include "utils/error.hpp"

extern char** environ;

namespace corvane {

namespace {

// Starts `xdg-open arg` without a shell and without waiting for the opened program.
void launch_xdg_open(const std::string& arg) {
  std::vector<char*> argv{const_cast<char*>("xdg-open"), const_cast<char*>(arg.c_str()), nullptr};
  pid_t pid = 0;
  int rc = ::posix_spawnp(&pid, "xdg-open", nullptr, nullptr, argv.data(), environ);
  if (rc != 0) throw io_error(std::error_code(rc, std::system_category()));
  // xdg-open returns quickly once it has handed the target over; reap it so no zombie stays.
  int status = 0;
  while (::waitpid(pid, &status, 0) < 0 && errno == EINTR) {
  }
  if (WIFEXITED(status) && WEXITSTATUS(status) != 0)
    throw io_error_text("xdg-open exited with status " + std::to_string(WEXITSTATUS(status)));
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
