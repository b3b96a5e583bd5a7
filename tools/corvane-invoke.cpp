// corvane-invoke <command> [<json-arguments-object>]
//
// Runs one front-end command exactly as the window would (same dispatcher, same app data folder; set
// XDG_DATA_HOME to choose another) and prints its answer: the result JSON on stdout with exit status 0, or
// the rejection value on stdout with exit status 1. Events emitted meanwhile go to stderr, one JSON line
// each: {"event": name, "payload": ...}. Like the program, it first finishes or undoes a restore that was
// cut short.

#include <signal.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <future>
#include <iostream>
#include <string>

#include "lib/app.hpp"
#include "lib/context.hpp"
#include "lib/dispatcher.hpp"
#include "platform/app_handle.hpp"
#include "services/backup/backup_service.hpp"
#include "services/backup/restore_journal.hpp"
#include "utils/json.hpp"
#include "utils/log.hpp"

namespace {

// CORVANE_INVOKE_KILL_RESTORE set to "unpacked", "journal", "step:{n}", "placed:{path below the app data
// folder}" or "committed" ends this process with SIGKILL at that point of a restore, as a crash would,
// so that tests can check what the next start makes of it.
void stop_restore_where_asked() {
  const char* where = std::getenv("CORVANE_INVOKE_KILL_RESTORE");
  if (!where || !*where) return;
  corvane::set_restore_probe([at = std::string(where)](std::string_view event,
                                                       const std::filesystem::path& rel, std::size_t n) {
    const bool hit =
        at == event ||
        (event == "step" && (at == "step:" + std::to_string(n) || at == "placed:" + rel.generic_string()));
    if (hit) ::kill(::getpid(), SIGKILL);
  });
}

}  // namespace

int main(int argc, char** argv) {
  if (argc < 2 || argc > 3) {
    std::fprintf(stderr, "usage: corvane-invoke <command> [<json-arguments-object>]\n");
    return 2;
  }
  nlohmann::json args = nlohmann::json::object();
  if (argc == 3) {
    try {
      args = nlohmann::json::parse(argv[2]);
    } catch (const std::exception& e) {
      std::fprintf(stderr, "corvane-invoke: the arguments are not JSON: %s\n", e.what());
      return 2;
    }
    if (!args.is_object()) {
      std::fprintf(stderr, "corvane-invoke: the arguments must be a JSON object\n");
      return 2;
    }
  }

  corvane::log::attach_stderr_sink_if_asked();
  // As the program does at its start: a restore cut short is finished or undone first.
  corvane::recover_interrupted_restores();
  stop_restore_where_asked();

  corvane::HeadlessApp app([](std::string_view event, const nlohmann::ordered_json& payload) {
    nlohmann::ordered_json line;
    line["event"] = std::string(event);
    line["payload"] = payload;
    std::string text = corvane::json::dump(line) + "\n";
    std::fwrite(text.data(), 1, text.size(), stderr);
    std::fflush(stderr);
  });

  // The updater as the program has it, its feed and key from the environment where set (README).
  const corvane::AppContext context =
      corvane::create_app_context(std::make_shared<corvane::FrontendAssetStore>());
  corvane::register_tool_update_state(app, context, [](int code) {
    std::fflush(nullptr);
    std::_Exit(code);
  });

  // The answer as text: a value is written as the window's channel writes it; a result that is already
  // JSON text is printed as it stands.
  std::promise<std::pair<bool, std::string>> answer;
  auto dump = [](const nlohmann::ordered_json& v) { return corvane::json::dump(v); };
  corvane::InvokeCall call;
  call.command = argv[1];
  call.args = std::move(args);
  call.resolve = [&](const nlohmann::ordered_json& v) { answer.set_value({true, dump(v)}); };
  call.reject = [&](const nlohmann::ordered_json& v) { answer.set_value({false, dump(v)}); };
  call.resolve_text = [&](std::string&& text) { answer.set_value({true, std::move(text)}); };
  corvane::dispatch(app, std::move(call));

  auto [ok, text] = answer.get_future().get();
  text += "\n";
  std::fwrite(text.data(), 1, text.size(), stdout);
  std::fflush(stdout);
  std::fflush(stderr);
  // Background work a command started (such as the sync after a sign-in) ends with the process.
  std::_Exit(ok ? 0 : 1);
}
