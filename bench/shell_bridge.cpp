// The desktop shell's command channel and start-up, measured on the real program under a virtual
// display (Xvfb) through its test hooks:
//   - a trivial command (get_media_port) from the page to the native side and back, one call after
//     the other and many at once, timed inside the page;
//   - the time from starting the program to the first contentful paint of its page;
//   - the first contentful paint of the front end's /dashboard against that of the one-file stand-in
//     page the program showed before the front end was built (bench/fixtures/stand_in_page.html), both
//     in a shell of this process, one after the other in the same run;
//   - a synchronous command that holds its thread for 300 ms (the test hooks' test_busy): the longest
//     gap between two frames of the main window while it runs, and how long a shell call
//     (plugin:window|is_maximized) made during it waits for its answer;
//   - the 组合持仓 tab of the coin page with a mirror of 100 runs of 5,000 bars (500k rows, an answer of
//     about 130 MB): from the click to the drawn tab, to the answer's arrival in the page, and the
//     longest gap between two frames meanwhile, timed inside the page (a picture of the window is kept
//     in build/artifacts/);
// and, for comparison, the native part of one call alone (message parsing, permission check,
// dispatch and reply text) without a page.
//
// The window benchmarks are skipped when Xvfb cannot be started.

#include <benchmark/benchmark.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <future>
#include <memory>
#include <string>

#include <glib.h>

#include <fstream>
#include <sstream>

#include "lib/app.hpp"
#include "lib/context.hpp"
#include "lib/dispatcher.hpp"
#include "platform/bridge.hpp"
#include "platform/gui/gtk_shell.hpp"
#include "services/sync/backtest_db.hpp"
#include "support/desktop_session.hpp"
#include "support/memory_assets.hpp"
#include "support/portfolio_mirror.hpp"
#include "support/recording_app.hpp"

namespace {

using corvane::support::DesktopProgram;
using nlohmann::json;
using namespace std::chrono_literals;

std::unique_ptr<corvane::support::VirtualDisplay> g_display;
std::unique_ptr<DesktopProgram> g_program;  // shared by the round-trip benchmarks

constexpr int kCallsPerBatch = 200;

// The running program, started on first use; nothing when it cannot be.
DesktopProgram* running_program() {
  if (!g_display || !g_display->available()) return nullptr;
  if (g_program && g_program->running()) return g_program.get();
  g_program = std::make_unique<DesktopProgram>(CORVANE_PROGRAM, true);
  if (!g_program->started() || !g_program->wait_until_ready()) {
    g_program.reset();
    return nullptr;
  }
  return g_program.get();
}

void stop_program() {
  if (g_program && g_program->running()) g_program->quit_from_tray();
  g_program.reset();
}

void page_round_trips(benchmark::State& state, bool concurrent) {
  DesktopProgram* program = running_program();
  if (!program) {
    state.SkipWithError("no virtual display or the program did not start");
    return;
  }
  const std::string script =
      std::string("const C = window.__CORVANE__; const n = ") + std::to_string(kCallsPerBatch) +
      "; const t0 = performance.now();" +
      (concurrent ? "await Promise.all(Array.from({length: n}, () => C.invoke('get_media_port')));"
                  : "for (let i = 0; i < n; ++i) await C.invoke('get_media_port');") +
      "return performance.now() - t0;";
  double total_ms = 0;
  for (auto _ : state) {
    const double ms = DesktopProgram::eval(script).get<double>();
    total_ms += ms;
    state.SetIterationTime(ms / 1000.0);
  }
  // Rates would be taken over this thread's processor time, which is mostly spent waiting.
  if (state.iterations() > 0)
    state.counters["per_call_us"] =
        total_ms * 1000.0 / (static_cast<double>(state.iterations()) * kCallsPerBatch);
}

// Batches of 200 calls, each awaited before the next is made: the round-trip time of one call.
void BM_PageRoundTripSequential(benchmark::State& state) {
  page_round_trips(state, false);
}
BENCHMARK(BM_PageRoundTripSequential)->UseManualTime()->Unit(benchmark::kMillisecond)->MinTime(2.0);

// Batches of 200 calls made at once: the channel's throughput.
void BM_PageRoundTripConcurrent(benchmark::State& state) {
  page_round_trips(state, true);
}
BENCHMARK(BM_PageRoundTripConcurrent)->UseManualTime()->Unit(benchmark::kMillisecond)->MinTime(2.0);

constexpr int kBusyMs = 300;

// A 300 ms synchronous command; 50 ms into it the page asks whether the window is maximized. The
// iteration time is the command's round trip; the counters are the longest frame gap of the window
// from the call to the answer, and the shell call's answer time, both averaged over the iterations.
void BM_SlowSyncCommand(benchmark::State& state) {
  DesktopProgram* program = running_program();
  if (!program) {
    state.SkipWithError("no virtual display or the program did not start");
    return;
  }
  const std::string script =
      "const C = window.__CORVANE__; const t0 = performance.now();"
      "const busy = C.invoke('test_busy', {ms: " +
      std::to_string(kBusyMs) +
      "});"
      "await new Promise((r) => setTimeout(r, 50));"
      "const t1 = performance.now(); await C.invoke('plugin:window|is_maximized');"
      "const shell = performance.now() - t1; await busy;"
      "return {total: performance.now() - t0, shell};";
  double gap_total = 0, shell_total = 0, worst_gap = 0, worst_shell = 0, frames_total = 0;
  for (auto _ : state) {
    DesktopProgram::value({{"control", "watch_frames"}});
    const json r = DesktopProgram::eval(script);
    const json frames = DesktopProgram::value({{"control", "end_frame_watch"}});
    const double gap = frames["longest_gap_ms"].get<double>(), shell = r["shell"].get<double>();
    gap_total += gap;
    frames_total += frames["frames"].get<double>();
    shell_total += shell;
    worst_gap = std::max(worst_gap, gap);
    worst_shell = std::max(worst_shell, shell);
    state.SetIterationTime(r["total"].get<double>() / 1000.0);
  }
  const double n = static_cast<double>(state.iterations());
  if (n > 0) {
    state.counters["frames"] = frames_total / n;
    state.counters["frame_gap_ms"] = gap_total / n;
    state.counters["frame_gap_max_ms"] = worst_gap;
    state.counters["shell_call_ms"] = shell_total / n;
    state.counters["shell_call_max_ms"] = worst_shell;
  }
}
BENCHMARK(BM_SlowSyncCommand)->UseManualTime()->Unit(benchmark::kMillisecond)->Iterations(10);

// From starting the program to the first contentful paint of its page; then quits it from the tray.
void BM_StartToFirstPaint(benchmark::State& state) {
  if (!g_display || !g_display->available()) {
    state.SkipWithError("no virtual display");
    return;
  }
  stop_program();
  double ready_ms_total = 0;
  for (auto _ : state) {
    const double t0 =
        std::chrono::duration<double, std::milli>(std::chrono::system_clock::now().time_since_epoch())
            .count();
    DesktopProgram program(CORVANE_PROGRAM, true);
    double paint_at = 0;
    const bool painted = program.wait_until(
        [&] {
          auto a = DesktopProgram::control(
              {{"control", "eval"},
               {"script",
                "if (!location.href.startsWith('corvane://localhost/')) return null;"
                "const p = performance.getEntriesByType('paint').find((e) => e.name === "
                "'first-contentful-paint');"
                "return p ? performance.timeOrigin + p.startTime : null;"}});
          if (!a || !a->value("ok", false) || !(*a)["value"].is_number()) return false;
          paint_at = (*a)["value"].get<double>();
          return true;
        },
        60s);
    const double ready_at =
        std::chrono::duration<double, std::milli>(std::chrono::system_clock::now().time_since_epoch())
            .count();
    if (!painted) {
      state.SkipWithError("the page did not paint");
      break;
    }
    state.SetIterationTime((paint_at - t0) / 1000.0);
    ready_ms_total += ready_at - t0;
    if (program.quit_from_tray() != 0) {
      state.SkipWithError("the program did not quit with status 0");
      break;
    }
  }
  if (state.iterations() > 0)
    state.counters["answered_by_then_ms"] = ready_ms_total / static_cast<double>(state.iterations());
}
BENCHMARK(BM_StartToFirstPaint)->UseManualTime()->Unit(benchmark::kMillisecond)->Iterations(8);

// Reports the page's first contentful paint and the moment its content is there (the page's ready mark;
// the stand-in has none and is there once its root is filled), both epoch milliseconds, through the
// command "bench_paint".
constexpr const char* kPaintReporter = R"JS(
(() => {
  let readyAt = 0;
  const report = () => {
    const bundled = !!document.querySelector('script[type=module]');
    if (!readyAt && (bundled ? document.querySelector('[data-ready]') : document.querySelector('#root > *')))
      readyAt = performance.timeOrigin + performance.now();
    const p = performance.getEntriesByType('paint').find((e) => e.name === 'first-contentful-paint');
    if (!p || !readyAt) return setTimeout(report, 5);
    window.__CORVANE__.invoke('bench_paint', {at: performance.timeOrigin + p.startTime, ready: readyAt,
                                              path: location.pathname});
  };
  report();
})();
)JS";

double epoch_ms() {
  return std::chrono::duration<double, std::milli>(std::chrono::system_clock::now().time_since_epoch())
      .count();
}

// From creating a shell in this process to the first contentful paint of its page: the front end
// (arg 1; "/" leads to /dashboard) or the stand-in page (arg 0); the counter is the time until the
// page's content is there (the dashboard's ready mark). The shell's setup starts no services; the
// page's commands go to the dispatcher.
void BM_FirstPaint(benchmark::State& state) {
  if (!g_display || !g_display->available()) {
    state.SkipWithError("no virtual display");
    return;
  }
  const bool front_end = state.range(0) == 1;
  corvane::support::MemoryAssets stand_in;
  if (!front_end) {
    std::ifstream in(CORVANE_STAND_IN_PAGE, std::ios::binary);
    std::stringstream text;
    text << in.rdbuf();
    if (text.str().empty()) {
      state.SkipWithError("the stand-in page fixture is missing");
      return;
    }
    stand_in.add_file("/index.html", text.str());
  }
  std::string path;
  double ready_total = 0;
  for (auto _ : state) {
    const double t0 = epoch_ms();
    double painted = 0, ready = 0;
    corvane::ShellHooks hooks = corvane::make_shell_hooks();
    hooks.setup = nullptr;
    corvane::Shell* shell = nullptr;
    hooks.invoke = [&](corvane::AppHandle& app, corvane::ShellCall call) {
      if (call.command != "bench_paint") return corvane::invoke_handler_for_shell(app, std::move(call));
      painted = call.args.value("at", 0.0);
      ready = call.args.value("ready", 0.0);
      path = call.args.value("path", "");
      call.resolve(nullptr);
      shell->exit(0);
    };
    corvane::ShellOptions options;
    options.init_scripts = corvane::web_view_init_scripts();
    options.init_scripts.push_back(kPaintReporter);
    auto store = front_end
                     ? std::make_shared<corvane::FrontendAssetStore>(corvane::embedded_frontend_assets())
                     : std::make_shared<corvane::FrontendAssetStore>(stand_in.store());
    auto made = corvane::make_gtk_shell(corvane::create_app_context(store), std::move(hooks), options);
    shell = made.get();
    const guint bound = g_timeout_add_seconds(
        60,
        [](gpointer s) -> gboolean {
          static_cast<corvane::Shell*>(s)->exit(3);
          return G_SOURCE_REMOVE;
        },
        shell);
    const int status = made->run();
    if (status != 3) g_source_remove(bound);
    made.reset();
    if (status != 0 || painted <= 0) {
      state.SkipWithError("the page did not paint");
      break;
    }
    state.SetIterationTime((painted - t0) / 1000.0);
    ready_total += ready - t0;
  }
  if (state.iterations() > 0)
    state.counters["content_ms"] = ready_total / static_cast<double>(state.iterations());
  state.SetLabel(path);
}
BENCHMARK(BM_FirstPaint)->Arg(0)->Arg(1)->UseManualTime()->Unit(benchmark::kMillisecond)->Iterations(10);

// Clicks the coin page's 组合持仓 tab (after another tab, so that it loads anew) and reports, from inside
// the page, the milliseconds until the tab shows its answer and has painted, and the longest gap
// between two frames meanwhile.
constexpr const char* kPortfolioTab = R"JS(
  const until = (probe) => new Promise((done, fail) => {
    const t0 = performance.now();
    const poll = () => probe() ? done() : performance.now() - t0 > 120000 ? fail('timed out') : setTimeout(poll, 5);
    poll();
  });
  const tab = (name) => [...document.querySelectorAll('[role=tab]')].find((t) => t.textContent.trim() === name);
  if (!document.querySelector('[data-ready="trade-coin"]')) {
    document.querySelector('a[href="/trade/coin"]').click();
    await until(() => document.querySelector('[data-ready="trade-coin"]'));
  }
  tab('回测记录').click();
  await until(() => !document.querySelector('[data-ready="portfolio-coin"]'));
  let gap = 0, last = performance.now(), frames = 0;
  const tick = () => { const now = performance.now(); gap = Math.max(gap, now - last); last = now; frames = requestAnimationFrame(tick); };
  frames = requestAnimationFrame(tick);
  // When the answer's text reaches the page (before the page script reads it).
  let arrived = 0;
  const seen = (e) => { if (typeof e.detail === 'string' && e.detail.length > 1e6) arrived = performance.now(); };
  window.addEventListener('corvane:reply', seen, true);
  const t0 = performance.now();
  tab('组合持仓').click();
  await until(() => document.querySelector('[data-ready="portfolio-coin"]'));
  const ms = await new Promise((done) => requestAnimationFrame(() => done(performance.now() - t0)));
  cancelAnimationFrame(frames);
  window.removeEventListener('corvane:reply', seen, true);
  return {ms, gap, arrived: arrived - t0};
)JS";

void BM_PortfolioTabInWindow(benchmark::State& state) {
  static bool filled = false;
  if (!filled && g_display && g_display->available()) {
    // The program reads the mirror of the display's private data folder when the tab asks for it.
    corvane::sqlite::Db db = corvane::open_backtest_db();
    corvane::bench::fill_portfolio(db, "portfolio_backtest_crypto", 100);
    filled = true;
  }
  DesktopProgram* program = running_program();
  if (!program) {
    state.SkipWithError("no virtual display or the program did not start");
    return;
  }
  if (DesktopProgram::locked() && !program->unlock()) {
    state.SkipWithError("the lock screen stayed");
    return;
  }
  double gap_total = 0, arrived_total = 0;
  for (auto _ : state) {
    const json r = DesktopProgram::eval(kPortfolioTab);
    state.SetIterationTime(r.at("ms").get<double>() / 1000.0);
    gap_total += r.at("gap").get<double>();
    arrived_total += r.at("arrived").get<double>();
  }
  if (state.iterations() > 0) {
    const double n = static_cast<double>(state.iterations());
    state.counters["longest_frame_gap_ms"] = gap_total / n;
    state.counters["answer_in_page_ms"] = arrived_total / n;
  }
  const std::filesystem::path shot =
      std::filesystem::path(CORVANE_ARTIFACT_DIR) / "bench-window-portfolio-500k.png";
  std::filesystem::create_directories(shot.parent_path());
  DesktopProgram::value({{"control", "snapshot"}, {"path", shot.string()}});
}
BENCHMARK(BM_PortfolioTabInWindow)->UseManualTime()->Unit(benchmark::kMillisecond)->Iterations(3);

// The native side of one call alone: parse, permission check, dispatch, reply text; handled on the
// calling thread (arg 0) or, as the shell does with a synchronous command, on the serial worker with
// the caller waiting for the answer (arg 1).
void BM_NativeCall(benchmark::State& state) {
  class NoFacilities final : public corvane::FacilityHost {
   public:
    bool window_control(std::string_view, corvane::WindowControl) override { return false; }
    std::optional<nlohmann::ordered_json> window_query(std::string_view, corvane::WindowQuery) override {
      return std::nullopt;
    }
    std::vector<std::string> window_labels() override { return {}; }
    void open_dialog(const corvane::OpenDialogOptions&, PathsDone done) override { done({}); }
    void save_dialog(const corvane::SaveDialogOptions&, PathDone done) override { done(std::nullopt); }
    void message_dialog(const corvane::MessageDialogOptions&, ClosedDone done) override { done(); }
  } host;
  corvane::AppContext ctx = corvane::create_app_context(
      std::make_shared<corvane::FrontendAssetStore>(corvane::embedded_frontend_assets()));
  corvane::support::RecordingApp app;
  const bool on_worker = state.range(0) == 1;
  corvane::Bridge bridge(ctx, app, host, corvane::invoke_handler_for_shell,
                         on_worker ? corvane::SyncCommandTest(corvane::is_sync_command) : nullptr);
  corvane::CallOrigin origin{true, "corvane://localhost/", "main", "main"};
  const std::string message = R"({"id":7,"cmd":"get_media_port","args":{},"bytes":false})";
  std::string reply;
  for (auto _ : state) {
    std::promise<std::string> answered;
    bridge.handle(origin, message, [&](std::string text) { answered.set_value(std::move(text)); });
    reply = answered.get_future().get();
    benchmark::DoNotOptimize(reply);
  }
  if (reply != R"({"id":7,"ok":true,"value":0})") state.SkipWithError(("unexpected reply " + reply).c_str());
}
BENCHMARK(BM_NativeCall)->Arg(0)->Arg(1)->Unit(benchmark::kMicrosecond);

}  // namespace

int main(int argc, char** argv) {
  benchmark::Initialize(&argc, argv);
  if (benchmark::ReportUnrecognizedArguments(argc, argv)) return 1;
  g_display = std::make_unique<corvane::support::VirtualDisplay>();
  if (!g_display->available())
    std::fputs("bench_shell_bridge: Xvfb did not start; window benchmarks skipped\n", stderr);
  benchmark::RunSpecifiedBenchmarks();
  stop_program();
  g_display.reset();
  benchmark::Shutdown();
  return 0;
}
