#include "lib/app.hpp"

#include "services/backup/backup_scheduler.hpp"
#include "services/backup/backup_service.hpp"
#include "services/scheduler/scheduler_service.hpp"
#include "services/servers/media_server.hpp"
#include "services/sync/backtest_sync_service.hpp"

#include <pthread.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <exception>
#include <memory>
#include <mutex>
#include <optional>
#include <thread>
#include <vector>

#include "lib/api_control.hpp"
#include "lib/context.hpp"
#include "lib/dispatcher.hpp"
#include "lib/prevent_default.hpp"
#include "platform/single_instance.hpp"
#include "updater/update_flow.hpp"
#include "updater/update_slot.hpp"
#include "utils/error.hpp"
#include "utils/log.hpp"
#include "utils/process.hpp"
#include "utils/runtime.hpp"

namespace corvane {

namespace fs = std::filesystem;

namespace {

constexpr std::string_view kLogTarget = "app_lib";

[[noreturn]] void end_process(int code) {
  std::fflush(nullptr);
  // Background threads end with the process; nothing is torn down under them.
  std::_Exit(code);
}

// Starts this program again in place of the ending one, with the same arguments. The single-instance
// guard has been released, so the new start becomes the running instance. On failure the process ends.
void restart_process(char** argv) {
  std::fflush(nullptr);
  // Nothing of this run (listening sockets, database files) may stay open in the next one.
  ::close_range(3, ~0U, 0);
  ::execv("/proc/self/exe", argv);
  log::error(kLogTarget, std::string("restart failed: ") + std::strerror(errno));
}

}  // namespace

bool run_on_thread_with_stack(std::size_t stack_bytes, const std::function<void()>& body) {
  struct Job {
    const std::function<void()>* body;
    std::exception_ptr error;
  } job{&body, nullptr};
  pthread_attr_t attr;
  if (::pthread_attr_init(&attr) != 0) return false;
  bool ok = ::pthread_attr_setstacksize(&attr, stack_bytes) == 0;
  pthread_t thread{};
  ok = ok && ::pthread_create(
                 &thread, &attr,
                 [](void* p) -> void* {
                   auto* j = static_cast<Job*>(p);
                   try {
                     (*j->body)();
                   } catch (...) {
                     j->error = std::current_exception();
                   }
                   return nullptr;
                 },
                 &job) == 0;
  ::pthread_attr_destroy(&attr);
  if (!ok) return false;
  ::pthread_join(thread, nullptr);
  if (job.error) std::rethrow_exception(job.error);
  return true;
}

void show_main_window(Shell& shell) {
  if (!shell.has_window(kMainWindow)) return;
  shell.show_window(kMainWindow);
  shell.focus_window(kMainWindow);
  shell.handle().emit(kWindowShownEvent, nullptr);
}

void on_window_event(Shell& shell, std::string_view label, WindowEvent& event) {
  if (event.kind != WindowEvent::Kind::CloseRequested) return;
  // Closing never ends the application: the window goes to the tray.
  shell.hide_window(label);
  event.prevent_close = true;
}

void second_instance_handler(Shell& shell, const SecondLaunch&) {
  show_main_window(shell);
}

void tray_icon_handler(Shell& shell, TrayIconEvent event) {
  if (event == TrayIconEvent::LeftRelease) show_main_window(shell);
}

void tray_menu_handler(Shell& shell, std::string_view item_id) {
  if (item_id == kTrayShowId)
    show_main_window(shell);
  else if (item_id == kTrayQuitId)
    shell.exit(0);
}

void invoke_handler_for_shell(AppHandle& app, ShellCall call) {
  if (call.command == kQuitCommand) {
    auto quit = app.state<AppExit>();
    if (!quit || !quit->exit) {
      call.reject(
          app_error_to_value(AppError("QUIT_UNAVAILABLE", "this program cannot be ended from its page")));
      return;
    }
    bool restart = false;
    if (auto it = call.args.find("restart"); it != call.args.end() && !it->is_null()) {
      if (!it->is_boolean()) {
        call.reject(app_error_to_value(AppError("INVALID_INPUT", "restart must be true or false")));
        return;
      }
      restart = it->get<bool>();
    }
    quit->restart.store(restart);
    // The answer goes out before the event loop ends.
    call.resolve(nullptr);
    quit->exit(0);
    return;
  }
  dispatch(app, std::move(call));
}

void invoke_handler_with_test_commands(AppHandle& app, ShellCall call) {
  if (call.command == kTestBusyCommand) {
    // Holds the thread that runs it, as a long synchronous command does.
    int64_t ms = 0;
    if (auto it = call.args.find("ms"); it != call.args.end() && it->is_number_integer())
      ms = it->get<int64_t>();
    std::this_thread::sleep_for(std::chrono::milliseconds(std::clamp<int64_t>(ms, 0, 10'000)));
    call.resolve(nullptr);
    return;
  }
  invoke_handler_for_shell(app, std::move(call));
}

bool test_hooks_requested() {
  const char* v = std::getenv(kTestHooksVariable);
  return v && std::string_view(v) == "1";
}

void handle_control_request(Shell& shell, const nlohmann::json& request,
                            std::function<void(nlohmann::json)> reply) {
  auto ok = [](nlohmann::ordered_json value) {
    const std::string text = value.dump(-1, ' ', false, nlohmann::ordered_json::error_handler_t::replace);
    return nlohmann::json{{"ok", true}, {"value", nlohmann::json::parse(text)}};
  };
  auto fail = [](std::string text) { return nlohmann::json{{"ok", false}, {"error", std::move(text)}}; };
  auto text = [&](const char* key, std::string fallback = {}) {
    auto it = request.find(key);
    return it != request.end() && it->is_string() ? it->get<std::string>() : fallback;
  };
  const std::string op = text("control");
  const std::string window = text("window", std::string(kMainWindow));

  if (op == "emit") {
    const std::string event = text("event");
    if (event.empty()) return reply(fail("emit needs an event name"));
    auto payload = request.contains("payload") ? nlohmann::ordered_json::parse(request["payload"].dump())
                                               : nlohmann::ordered_json();
    shell.handle().emit(event, payload);
    return reply(ok(nullptr));
  }
  if (op != "state" && op != "eval" && op != "close" && op != "tray" && op != "snapshot" &&
      op != "watch_frames" && op != "end_frame_watch")
    return reply(fail("unknown control request: " + op));

  // Read now: the request does not outlive this call.
  const std::string item = text("item"), script = text("script"), path = text("path");
  shell.post([&shell, op, window, item, script, path, reply, ok, fail] {
    ShellProbe* probe = shell.probe();
    if (!probe) return reply(fail("this shell offers no test hooks"));
    auto done = [reply, ok, fail](bool good, nlohmann::ordered_json value) {
      reply(good ? ok(std::move(value)) : fail(value.is_string() ? value.get<std::string>() : value.dump()));
    };
    if (op == "state") {
      auto state = probe->window_state(window);
      return state ? reply(ok(*state)) : reply(fail("no window " + window));
    }
    if (op == "close")
      return probe->close_window(window) ? reply(ok(nullptr)) : reply(fail("no window " + window));
    if (op == "tray") {
      // Choosing "quit" ends the event loop once this task is over; the answer goes out first.
      if (!probe->activate_tray_item(item)) return reply(fail("no tray item " + item));
      return reply(ok(nullptr));
    }
    if (op == "eval") return probe->evaluate(window, script, done);
    if (op == "watch_frames")
      return probe->watch_frames(window) ? reply(ok(nullptr)) : reply(fail("no window " + window));
    if (op == "end_frame_watch") {
      auto frames = probe->end_frame_watch(window);
      return frames ? reply(ok(*frames)) : reply(fail("no frame watch on " + window));
    }
    if (path.empty()) return reply(fail("snapshot needs a path"));
    probe->snapshot(window, path, done);
  });
}

void cleanup_legacy_files_in(const fs::path& dir) {
  for (auto name : kLegacyEntries) {
    const fs::path p = dir / name;
    std::error_code ec;
    auto st = fs::symlink_status(p, ec);
    if (ec || !fs::exists(st)) continue;
    if (fs::is_directory(st))
      fs::remove_all(p, ec);
    else
      fs::remove(p, ec);
  }
}

void cleanup_legacy_files() {
  fs::path dir;
  try {
    dir = app_data_dir();
  } catch (const AppError&) {
    return;
  }
  cleanup_legacy_files_in(dir);
}

std::vector<std::string> web_view_init_scripts() {
  // The "prevent-default" plugin's script from its default builder: every category on, no origin, no
  // extras.
  return {*prevent_default_script()};
}

void register_update_state(Shell& shell) {
  // The installer is started; the program then ends as the tray's quit does.
  register_update_state(shell.handle(), shell.context(), [&shell](int code) { shell.exit(code); });
}

void register_update_state(AppHandle& app, const AppContext& context, std::function<void(int)> exit) {
  auto env = std::make_shared<UpdaterEnvironment>();
  const auto& plugins = context.config.plugins;
  if (plugins.contains("updater")) env->config = plugins.at("updater");
  env->current_version = context.package.version;
  env->exit = std::move(exit);
  app.manage(std::move(env));
  app.manage(std::make_shared<UpdateSlot>());
}

void register_tool_update_state(AppHandle& app, const AppContext& context, std::function<void(int)> exit) {
  register_update_state(app, context, std::move(exit));
  auto env = app.state<UpdaterEnvironment>();
  if (const char* endpoint = std::getenv("CORVANE_UPDATE_ENDPOINT"); endpoint && *endpoint)
    env->config["endpoints"] = nlohmann::ordered_json::array({endpoint});
  if (const char* key = std::getenv("CORVANE_UPDATE_PUBKEY"); key && *key) env->pubkey = key;
}

void start_auto_update_task(AppHandle& app) {
  auto_update_task(app);
}

void start_background_services(AppHandle& app) {
  // In order: backup scheduler thread, sync thread, job scheduler thread, media server (its port into
  // MEDIA_PORT), then the local API server when the settings enable it. Each service adds its start
  // here as it is built. The threads live as long as the process.
  // The services reach each other through links that building the command table makes (the sync signs
  // its requests through the service client): make them before any service starts, not on the page's
  // first command.
  (void)command_table();
  // Started once and never joined; the list keeps them reachable (an unused static pointer to each
  // was optimised away, which left them as leaks at exit).
  static auto* threads = new std::vector<rt::BackgroundThread>();
  static std::once_flag started;
  std::call_once(started, [&] {
    threads->push_back(spawn_backup_scheduler_thread(app));
    threads->push_back(spawn_backtest_sync_thread(app));
    threads->push_back(spawn_scheduler_thread(app));
  });
  start_media_server_and_store_port();
  start_api_server_if_enabled();
}

void start_media_server_and_store_port(const MediaServerOptions& options) {
  auto started = start_media_server(options);
  if (auto* ok = std::get_if<MediaServerStarted>(&started)) {
    MEDIA_PORT.set(ok->port);
    log::info(kLogTarget, "Media server started on port " + std::to_string(ok->port));
    // Releasing the handle does not stop the server: it serves until the process ends.
  } else {
    log::error(kLogTarget, "Failed to start media server: " + std::get<std::string>(started));
  }
}

void setup_app(Shell& shell, std::function<void(AppHandle&)> bootstrap) {
  TrayLayout tray;
  tray.icon = shell.context().default_window_icon;
  tray.tooltip = std::string(kTrayTooltip);
  tray.items = {{std::string(kTrayShowId), "显示窗口"}, {std::string(kTrayQuitId), "退出"}};
  shell.create_tray(tray);

  cleanup_legacy_files();
  start_auto_update_task(shell.handle());

  AppHandle& app = shell.handle();
  std::thread([&app, bootstrap = std::move(bootstrap)] { bootstrap(app); }).detach();
}

ShellHooks make_shell_hooks() {
  ShellHooks hooks;
  hooks.setup = [](Shell& shell) { setup_app(shell, start_background_services); };
  hooks.window_event = on_window_event;
  hooks.tray_icon = tray_icon_handler;
  hooks.tray_menu = tray_menu_handler;
  hooks.invoke = invoke_handler_for_shell;
  hooks.is_sync_command = is_sync_command;
  return hooks;
}

int run(int argc, char** argv, const ShellFactory& make_shell) {
  rt::tune_allocator();
  // The loopback servers hold a descriptor per connection.
  raise_descriptor_limit();
  log::attach_stderr_sink_if_asked();
  ShellHooks hooks = make_shell_hooks();
  if (test_hooks_requested()) {
    hooks.invoke = invoke_handler_with_test_commands;
    hooks.is_sync_command = [](std::string_view name) {
      return name == kTestBusyCommand || is_sync_command(name);
    };
  }
  ShellOptions options;
  options.init_scripts = web_view_init_scripts();

  // The context is built on a thread of its own with a large stack, and joined.
  std::optional<AppContext> context;
  bool created = false;
  try {
    created = run_on_thread_with_stack(kContextThreadStack, [&] {
      context.emplace(create_app_context(std::make_shared<FrontendAssetStore>(embedded_frontend_assets())));
    });
  } catch (const std::exception& e) {
    std::fprintf(stderr, "corvane: the generated application context failed during its creation: %s\n",
                 e.what());
    end_process(101);
  }
  if (!created) {
    std::fputs("corvane: unable to create thread with 8MiB stack\n", stderr);
    end_process(101);
  }

  // One instance per user: a later launch brings the running one forward and ends.
  SecondLaunch launch;
  for (int i = 1; i < argc; ++i) launch.args.emplace_back(argv[i]);
  std::error_code ec;
  launch.cwd = fs::current_path(ec).string();
  std::unique_ptr<SingleInstance> instance;
  try {
    auto r = SingleInstance::acquire(single_instance_dir(), context->config.identifier, launch);
    if (r.outcome == SingleInstance::Outcome::HandedOver) return 0;
    if (r.outcome == SingleInstance::Outcome::Unreachable) {
      std::fputs("corvane: another instance is running but did not answer\n", stderr);
      return 1;
    }
    instance = std::move(r.instance);
  } catch (const AppError& e) {
    log::warn(kLogTarget, "single-instance guard unavailable: " + e.to_text());
  }
  // A restore cut short is finished or undone before anything opens the app data folder.
  recover_interrupted_restores();

  if (!make_shell) {
    std::fputs(
        "corvane: this build has no desktop window (GTK 3, WebKitGTK 4.1 or the tray library was missing)\n",
        stderr);
    return 1;
  }

  std::unique_ptr<Shell> shell;
  std::shared_ptr<AppExit> app_exit;
  int code = 0;
  try {
    shell = make_shell(std::move(*context), std::move(hooks), std::move(options));
    register_update_state(*shell);
    app_exit = std::make_shared<AppExit>();
    app_exit->exit = [s = shell.get()](int c) { s->exit(c); };
    shell->handle().manage(app_exit);
    if (instance) {
      Shell* s = shell.get();
      instance->set_handler(
          [s](const SecondLaunch& l) { s->post([s, l] { second_instance_handler(*s, l); }); });
      if (test_hooks_requested()) {
        log::warn(kLogTarget, "test hooks are on: control requests are accepted from this user");
        instance->set_control_handler([s](const nlohmann::json& request, SingleInstance::ControlReply reply) {
          handle_control_request(*s, request, std::move(reply));
        });
      }
    }
    code = shell->run();
  } catch (const std::exception& e) {
    std::fprintf(stderr, "corvane: error while running the application: %s\n", e.what());
    instance.reset();
    end_process(101);
  }
  instance.reset();
  if (app_exit && app_exit->restart.load() && code == 0) restart_process(argv);
  end_process(code);
}

}  // namespace corvane
