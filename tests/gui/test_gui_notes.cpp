// Page storage of the real window survives a restart: IndexedDB of the app origin, written in one run
// of the program, is read back in the next one with the same private folders, and a note created in
// a market page's notes tab is listed again. The virtual display and private folders come from the
// suite's environment (test_gui_shell.cpp); without a display the test is skipped.

#include <gdk-pixbuf/gdk-pixbuf.h>
#include <gtest/gtest.h>
#include <poll.h>
#include <signal.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <optional>
#include <string>
#include <thread>

#include "support/desktop_session.hpp"
#include "support/test_support.hpp"
#include "utils/error.hpp"

using namespace corvane;
using namespace std::chrono_literals;
namespace fs = std::filesystem;
using nlohmann::json;

namespace {

json eval(const std::string& script) {
  try {
    return support::DesktopProgram::eval(script);
  } catch (const std::exception& e) {
    ADD_FAILURE() << e.what();
    return nullptr;
  }
}

// Polls a script until it answers true (`limit` only catches a hang).
bool wait_for(support::DesktopProgram& program, const std::string& script,
              std::chrono::milliseconds limit = 60s) {
  return program.wait_until(
      [&] {
        auto a = support::DesktopProgram::control({{"control", "eval"}, {"script", script}});
        return a && a->value("ok", false) && (*a)["value"] == true;
      },
      limit);
}

void quit(support::DesktopProgram& program) {
  auto status = program.quit_from_tray();
  ASSERT_TRUE(status.has_value()) << "the program kept running after quit";
  EXPECT_EQ(*status, 0);
}

// Opens the coin market's notes tab and waits for its list.
void open_notes(support::DesktopProgram& program) {
  EXPECT_EQ(eval(R"JS(
    document.querySelector('nav a[href="/trade/coin"]').click();
    const t = setInterval(() => {
      const tab = [...document.querySelectorAll('[data-ready=trade-coin] [role=tab]')].find((b) => b.textContent === '笔记');
      if (tab) { clearInterval(t); tab.click(); }
    }, 20);
    return true;
  )JS"),
            true);
  EXPECT_TRUE(wait_for(program, "return !!document.querySelector('[data-ready=notes-coin]');"))
      << "the notes tab did not load its list";
}

// Creates a note in the open notes tab and gives it a title; its editor is the one shown once the title
// input holds the title.
void new_note(support::DesktopProgram& program, const std::string& title) {
  EXPECT_EQ(eval(R"JS(
    // Another note may be open: the title is set once the new one is listed and shown.
    const before = document.querySelectorAll('.note-item').length;
    [...document.querySelectorAll('button')].find((b) => b.textContent === '新建笔记').click();
    const t = setInterval(() => {
      const input = document.querySelector('input[aria-label="笔记标题"]');
      if (!input || input.value !== '' || document.querySelectorAll('.note-item').length === before) return;
      clearInterval(t);
      Object.getOwnPropertyDescriptor(HTMLInputElement.prototype, 'value').set.call(input, ')JS" +
                 title + R"JS(');
      input.dispatchEvent(new Event('input', {bubbles: true}));
    }, 20);
    return true;
  )JS"),
            true);
  EXPECT_TRUE(wait_for(
      program, "return document.querySelector('input[aria-label=\"笔记标题\"]')?.value === '" + title + "';"))
      << "the new note did not open";
}

// A page script: whether the page's store holds the note of this title, meeting `condition` (on `n`).
std::string note_saved(const std::string& title, const std::string& condition) {
  return R"JS(
    const r = indexedDB.open('corvane-notes');
    const db = await new Promise((ok, fail) => { r.onsuccess = () => ok(r.result); r.onerror = fail; });
    if (!db.objectStoreNames.contains('notes')) { db.close(); return false; }
    const all = await new Promise((ok) => { const q = db.transaction('notes').objectStore('notes').getAll(); q.onsuccess = () => ok(q.result); });
    db.close();
    return all.some((n) => n.title === ')JS" +
         title + "' && " + condition + ");";
}

// One IndexedDB request as a promise, for the page scripts below.
constexpr const char* kIdb = R"JS(
  const done = (r) => new Promise((ok, fail) => { r.onsuccess = () => ok(r.result); r.onerror = () => fail(String(r.error)); });
  const open = (name) => { const r = indexedDB.open(name, 1); r.onupgradeneeded = () => r.result.createObjectStore('kv'); return done(r); };
)JS";

TEST(GuiNotesTest, PageStorageAndNotesSurviveARestart) {
  if (!std::getenv("DISPLAY")) GTEST_SKIP() << "no virtual display (Xvfb) available";
  const std::string marker =
      "kept-" + std::to_string(std::chrono::system_clock::now().time_since_epoch().count());
  const std::string title = "restart " + marker;
  {
    support::DesktopProgram program(CORVANE_PROGRAM, true);
    ASSERT_TRUE(program.started());
    ASSERT_TRUE(program.wait_until_ready()) << "the window did not show the page";
    ASSERT_TRUE(program.unlock()) << "the lock did not open";
    const json written = eval(std::string(kIdb) + R"JS(
      const db = await open('corvane-gui-check');
      const tx = db.transaction('kv', 'readwrite');
      tx.objectStore('kv').put(')JS" +
                              marker + R"JS(', 'marker');
      await new Promise((ok, fail) => { tx.oncomplete = ok; tx.onerror = () => fail(String(tx.error)); });
      db.close();
      return {origin: location.origin, secure: window.isSecureContext};
    )JS");
    EXPECT_EQ(written, (json{{"origin", "corvane://localhost"}, {"secure", true}}));

    open_notes(program);
    new_note(program, title);
    // Saved once the editor has written it to the store.
    EXPECT_TRUE(wait_for(program, note_saved(title, "n.module === 'coin'"))) << "the note was not saved";
    // A stored picture shows in the preview through the media server; a picture of the tab with the
    // note in it is kept with the build's artifacts.
    EXPECT_EQ(eval(R"JS(
      const path = await window.__CORVANE__.invoke('save_image', {filename: 'dot.png', contentType: 'note',
        contentId: 'gui', dataBase64: 'iVBORw0KGgoAAAANSUhEUgAAAAEAAAABCAYAAAAfFcSJAAAADUlEQVR42mNk+M9QDwADhgGAWjR9awAAAABJRU5ErkJggg=='});
      const area = document.querySelector('textarea[aria-label="笔记内容"]');
      Object.getOwnPropertyDescriptor(HTMLTextAreaElement.prototype, 'value').set.call(area,
        '# 复盘\n\n- **止损** 过早\n- 见 [说明](https://example.com)\n\n> 保持仓位\n\n```\ncode\n```\n\n![点](' + path + ')');
      area.dispatchEvent(new Event('input', {bubbles: true}));
      return true;
    )JS"),
              true);
    EXPECT_TRUE(wait_for(program, R"JS(
      const img = document.querySelector('[aria-label="预览"] img');
      return !!img && img.complete && img.naturalWidth === 1 && img.src.startsWith('http://127.0.0.1:');
    )JS"))
        << "the stored picture did not load from the media server";
    const fs::path shot = fs::path(CORVANE_ARTIFACT_DIR) / "route-trade-coin-notes.png";
    fs::create_directories(shot.parent_path());
    EXPECT_EQ(support::DesktopProgram::value({{"control", "snapshot"}, {"path", shot.string()}}),
              (json{{"width", 1280}, {"height", 800}}));
    // The AI assistant opens beside the editor; without a key it says so.
    EXPECT_EQ(
        eval("[...document.querySelectorAll('button')].find((b) => b.textContent === 'AI 助手').click(); "
             "return true;"),
        true);
    EXPECT_TRUE(wait_for(program, "return !!document.querySelector('aside.ai-chat .notice.warn');"));
    const fs::path ai_shot = fs::path(CORVANE_ARTIFACT_DIR) / "route-trade-coin-notes-ai.png";
    EXPECT_EQ(support::DesktopProgram::value({{"control", "snapshot"}, {"path", ai_shot.string()}}),
              (json{{"width", 1280}, {"height", 800}}));
    quit(program);
  }

  // The web view keeps its storage in the app data folder, which backups carry.
  EXPECT_TRUE(fs::is_directory(app_data_dir() / "webview")) << app_data_dir();

  support::DesktopProgram again(CORVANE_PROGRAM, true);
  ASSERT_TRUE(again.started());
  ASSERT_TRUE(again.wait_until_ready()) << "the window did not show the page after the restart";
  ASSERT_TRUE(again.unlock()) << "the lock did not open";
  EXPECT_EQ(eval(std::string(kIdb) + R"JS(
    const db = await open('corvane-gui-check');
    const value = await done(db.transaction('kv').objectStore('kv').get('marker'));
    db.close();
    return value ?? null;
  )JS"),
            marker);
  open_notes(again);
  EXPECT_EQ(eval("return [...document.querySelectorAll('.note-name')].map((e) => e.textContent);"),
            json::array({title}));
  quit(again);
}

// The X tools that act as the user and the desktop: xdotool (keys, the pointer, focus) and xclip (the
// clipboard's owner).
bool desktop_tools_available() {
  for (const char* tool : {"/usr/bin/xdotool", "/usr/bin/xclip"})
    if (!fs::exists(tool)) return false;
  return true;
}

// Runs xdotool; its output, nothing when it failed.
std::optional<std::string> try_xdotool(const std::vector<std::string>& args) {
  std::vector<std::string> argv{"xdotool"};
  argv.insert(argv.end(), args.begin(), args.end());
  auto r = support::run_process(argv, 20s);
  if (!r || r->status != 0) return std::nullopt;
  return r->out;
}

std::string xdotool(const std::vector<std::string>& args) {
  auto out = try_xdotool(args);
  EXPECT_TRUE(out) << "xdotool " << args.front() << " failed";
  return out.value_or("");
}

// The first visible top-level window whose name matches `name`.
std::string window_named(const std::string& name) {
  std::string out = xdotool({"search", "--sync", "--onlyvisible", "--name", name});
  return out.substr(0, out.find('\n'));
}

bool window_shown(const std::string& name) {
  auto r = support::run_process({"xdotool", "search", "--onlyvisible", "--name", name}, 10s);
  return r && r->status == 0;
}

// A picture of `width` × `height` pixels as a PNG file.
void write_png(const fs::path& path, int width, int height, guint32 rgba) {
  GdkPixbuf* pixbuf = gdk_pixbuf_new(GDK_COLORSPACE_RGB, FALSE, 8, width, height);
  gdk_pixbuf_fill(pixbuf, rgba);
  ASSERT_TRUE(gdk_pixbuf_save(pixbuf, path.c_str(), "png", nullptr, nullptr));
  g_object_unref(pixbuf);
}

// Makes xclip the clipboard's owner, holding the file's bytes as `target`; it serves them until stopped.
// xclip tells (-verbose) when it owns the selection and each time it has served a request whole, so the
// tests wait for those events, not for a time.
class ClipboardOwner {
 public:
  ClipboardOwner(const std::string& target, const fs::path& file)
      : pid_(support::spawn_process_with_output(
            {"xclip", "-verbose", "-quiet", "-selection", "clipboard", "-t", target, "-i", file.string()},
            output_)) {
    // It owns the selection once it waits for the first request.
    EXPECT_TRUE(waits_for_request(1, 60s)) << "xclip did not take the clipboard: " << said_;
  }
  ~ClipboardOwner() {
    if (pid_ > 0) ::kill(pid_, SIGTERM);
    support::wait_process(pid_, 5s);
    if (output_ >= 0) ::close(output_);
  }

  // Whether xclip has answered `n` requests whole (a paste asks for the content, in one form or a few);
  // reads what xclip said meanwhile without waiting.
  bool served(int n) { return waits_for_request(n + 1, 0ms); }
  const std::string& said() const { return said_; }

 private:
  // Whether xclip waits for its request number `n` (it counts up once a request is served whole),
  // reading what it says for at most `limit`.
  bool waits_for_request(int n, std::chrono::milliseconds limit) {
    const std::string line = "Waiting for selection request number " + std::to_string(n) + "\n";
    const auto deadline = std::chrono::steady_clock::now() + limit;
    while (said_.find(line) == std::string::npos) {
      const auto left =
          std::chrono::duration_cast<std::chrono::milliseconds>(deadline - std::chrono::steady_clock::now());
      pollfd p{output_, POLLIN, 0};
      if (output_ < 0 || ::poll(&p, 1, static_cast<int>(std::max(left, 0ms).count())) <= 0) return false;
      char buf[512];
      const ssize_t got = ::read(output_, buf, sizeof buf);
      if (got <= 0) return false;  // xclip has ended
      said_.append(buf, static_cast<std::size_t>(got));
    }
    return true;
  }

  int output_ = -1;
  pid_t pid_;
  std::string said_;
};

// The note's stored pictures, as the preview shows them: their widths once loaded.
constexpr const char* kPreviewWidths = R"JS(
  return [...document.querySelectorAll('[aria-label="预览"] img')].map((i) => i.complete ? i.naturalWidth : 0);
)JS";

// Puts the cursor at the end of the note and gives the window the keyboard.
void focus_editor_end(const std::string& window) {
  EXPECT_EQ(eval(R"JS(
    const area = document.querySelector('textarea[aria-label="笔记内容"]');
    area.focus();
    area.setSelectionRange(area.value.length, area.value.length);
    return true;
  )JS"),
            true);
  xdotool({"windowfocus", "--sync", window});
}

// Ctrl+V at the end of the note; true once the window has read from the clipboard's owner (the keys
// reached it), whatever the page then makes of it.
bool paste(support::DesktopProgram& program, ClipboardOwner& owner, const std::string& window) {
  focus_editor_end(window);
  xdotool({"key", "ctrl+v"});
  return program.wait_until([&] { return owner.served(1); });
}

// In the real window a picture goes into a note from the file dialog of 插入文件, by pasting a picture or
// a file copied on the desktop, and by dropping a file onto the editor; the preview shows each one.
TEST(GuiNotesTest, PicturesComeInByTheDialogByPasteAndByDrop) {
  if (!std::getenv("DISPLAY")) GTEST_SKIP() << "no virtual display (Xvfb) available";
  if (!desktop_tools_available()) GTEST_SKIP() << "xdotool or xclip is missing (scripts/setup)";
  support::TempDir files;
  // Told apart by their widths: 120 by the dialog, 140 pasted as a picture, 160 pasted as a file, 180
  // dropped.
  write_png(files.path() / "picked one.png", 120, 48, 0x3080c0ff);
  write_png(files.path() / "clip.png", 140, 48, 0xe0a84fff);
  write_png(files.path() / "copied.png", 160, 48, 0x4fc3a1ff);
  write_png(files.path() / "dropped.png", 180, 48, 0xe0605aff);

  support::DesktopProgram program(CORVANE_PROGRAM, true);
  ASSERT_TRUE(program.started());
  ASSERT_TRUE(program.wait_until_ready()) << "the window did not show the page";
  ASSERT_TRUE(program.unlock()) << "the lock did not open";
  open_notes(program);
  const std::string title =
      "media " + std::to_string(std::chrono::system_clock::now().time_since_epoch().count());
  new_note(program, title);
  const std::string main_window = window_named("^Corvane$");
  auto pictures_shown = [&](const json& widths) {
    return program.wait_until([&] {
      auto a = support::DesktopProgram::control({{"control", "eval"}, {"script", kPreviewWidths}});
      return a && a->value("ok", false) && (*a)["value"] == widths;
    });
  };

  // 插入文件: the file dialog, given the file's path as a user pastes it into the dialog's location: a
  // paste puts the whole path in at once, so a dialog that takes the path at any moment (it checks the
  // file before it answers) takes all of it. Nothing in the page keeps the keyboard, so that keys meant
  // for a dialog that is closing do nothing in the page.
  std::ofstream(files.path() / "path") << (files.path() / "picked one.png").string();
  {
    ClipboardOwner path("UTF8_STRING", files.path() / "path");
    EXPECT_EQ(
        eval("document.activeElement?.blur(); "
             "[...document.querySelectorAll('button')].find((b) => b.textContent === '插入文件').click(); "
             "return true;"),
        true);
    const std::string dialog = window_named("^插入文件$");
    // The dialog may still be settling when the first keys arrive, and the location's completion may take
    // a Return: pasted again until the dialog has gone (the limit only catches a hang).
    const auto typing_ends = std::chrono::steady_clock::now() + 3min;
    while (window_shown("^插入文件$") && std::chrono::steady_clock::now() < typing_ends) {
      if (!try_xdotool({"windowfocus", "--sync", dialog})) continue;  // it has gone meanwhile
      std::this_thread::sleep_for(300ms);
      xdotool({"key", "ctrl+l"});
      std::this_thread::sleep_for(200ms);
      xdotool({"key", "ctrl+a"});
      xdotool({"key", "ctrl+v"});
      for (int i = 0; i < 3 && window_shown("^插入文件$"); ++i) {
        std::this_thread::sleep_for(300ms);
        xdotool({"key", "Return"});
        std::this_thread::sleep_for(500ms);
      }
    }
  }
  EXPECT_FALSE(window_shown("^插入文件$")) << "the file dialog stayed open";
  EXPECT_TRUE(pictures_shown(json::array({120}))) << eval(kPreviewWidths) << " " << eval(R"JS(
        return {notices: [...document.querySelectorAll('.notice, [role=alert]')].map((e) => e.textContent),
                note: document.querySelector('textarea[aria-label="笔记内容"]').value.slice(-300)};
      )JS");

  // Ctrl+V of a picture on the desktop's clipboard, then of a file copied in a file manager.
  {
    ClipboardOwner owner("image/png", files.path() / "clip.png");
    EXPECT_TRUE(paste(program, owner, main_window)) << "the window did not read the clipboard";
    EXPECT_TRUE(pictures_shown(json::array({120, 140}))) << eval(kPreviewWidths);
  }
  {
    std::ofstream(files.path() / "list") << "copy\nfile://" << (files.path() / "copied.png").string() << "\n";
    ClipboardOwner owner("x-special/gnome-copied-files", files.path() / "list");
    EXPECT_TRUE(paste(program, owner, main_window)) << "the window did not read the clipboard";
    EXPECT_TRUE(pictures_shown(json::array({120, 140, 160}))) << eval(kPreviewWidths);
  }
  // Text still pastes as text.
  {
    std::ofstream(files.path() / "text") << "粘贴的文字";
    ClipboardOwner owner("UTF8_STRING", files.path() / "text");
    EXPECT_TRUE(paste(program, owner, main_window)) << "the window did not read the clipboard";
    EXPECT_TRUE(wait_for(program,
                         "return document.querySelector('textarea[aria-label=\"笔记内容\"]').value"
                         ".endsWith('粘贴的文字');"));
  }

  // A file dragged from another program and dropped onto the editor, which counts the drags passing
  // over it.
  const json area = eval(R"JS(
    const editor = document.querySelector('textarea[aria-label="笔记内容"]');
    window.__dragovers = 0;
    editor.addEventListener('dragover', () => window.__dragovers++);
    const r = editor.getBoundingClientRect();
    return {x: Math.round(r.left + r.width / 2), y: Math.round(r.top + r.height / 2)};
  )JS");
  const pid_t source =
      support::spawn_process({CORVANE_DRAG_SOURCE, "1290", "830", (files.path() / "dropped.png").string()});
  const std::string source_window = window_named("^drag-source$");
  xdotool({"mousemove", "1330", "850"});
  xdotool({"mousedown", "1"});
  for (const auto& [x, y] : std::vector<std::pair<int, int>>{{1320, 840}, {1300, 820}, {1000, 600}}) {
    xdotool({"mousemove", std::to_string(x), std::to_string(y)});
    std::this_thread::sleep_for(100ms);
  }
  // Over the editor the source sends a position only once the editor has answered the last one (a move
  // meanwhile is not passed on), so the pointer moves there, a pixel to and fro, until two moves have
  // reached the page: the editor has then answered a position over it and takes the drop.
  const int x = area["x"].get<int>(), y = area["y"].get<int>();
  auto dragovers = [] { return eval("return window.__dragovers;").get<int>(); };
  int answered = 0, seen = 0;
  const auto drag_ends = std::chrono::steady_clock::now() + 2min;
  for (int move = 0; answered < 2 && std::chrono::steady_clock::now() < drag_ends; ++move) {
    const int step = move % 2 * 2;
    xdotool({"mousemove", std::to_string(x + step), std::to_string(y + step)});
    if (program.wait_until([&] { return dragovers() > seen; }, 1s)) ++answered;
    seen = dragovers();
  }
  EXPECT_EQ(answered, 2) << "the drag did not reach the editor";
  xdotool({"mouseup", "1"});
  EXPECT_TRUE(pictures_shown(json::array({120, 140, 160, 180}))) << eval(kPreviewWidths);
  ::kill(source, SIGTERM);
  support::wait_process(source, 5s);

  // Each one is a file of the note's own media folder, named in the note.
  const json refs = eval(R"JS(
    return document.querySelector('textarea[aria-label="笔记内容"]').value.match(/media\/note\/[0-9a-f]{16}\/image\/[^)\s]+/g);
  )JS");
  ASSERT_TRUE(refs.is_array()) << refs;
  EXPECT_EQ(refs.size(), 4u) << refs;
  const fs::path shot = fs::path(CORVANE_ARTIFACT_DIR) / "gui-notes-media.png";
  fs::create_directories(shot.parent_path());
  EXPECT_EQ(support::DesktopProgram::value({{"control", "snapshot"}, {"path", shot.string()}}),
            (json{{"width", 1280}, {"height", 800}}));
  quit(program);
}

// A note of 3 MB pasted in the real window: the page keeps answering, the preview shows the note's
// beginning with a notice, and the whole note is there again after the program has ended.
TEST(GuiNotesTest, ABigNoteKeepsTheWindowAnsweringAndOutlivesTheProgram) {
  if (!std::getenv("DISPLAY")) GTEST_SKIP() << "no virtual display (Xvfb) available";
  if (!desktop_tools_available()) GTEST_SKIP() << "xdotool or xclip is missing (scripts/setup)";
  support::TempDir files;
  std::string text;
  for (int i = 0; text.size() < 3'000'000; ++i) {
    switch (i % 5) {
      case 0:
        text += "## " + std::to_string(i) + " BTC-USDT 4h 复盘 [信号](https://example.com/" +
                std::to_string(i) + ")\n";
        break;
      case 1:
        text += "- **MACD金叉** 在 4h 上出现，价格 " + std::to_string(i) + " [备注\n";
        break;
      case 2:
        text += "| " + std::to_string(i) + " | " + std::to_string(i * 2) + " | x |\n";
        break;
      default:
        text += "2026-12-17 数据数据数据数据数据 open=" + std::to_string(i) +
                " close=" + std::to_string(i + 1) + "\n";
    }
  }
  text += "末尾";
  std::ofstream(files.path() / "big.md", std::ios::binary) << text;
  const std::string title =
      "big " + std::to_string(std::chrono::system_clock::now().time_since_epoch().count());
  const std::string count_script = R"JS(
    const area = document.querySelector('textarea[aria-label="笔记内容"]');
    return area ? [area.value.length, area.value.slice(0, 24), area.value.slice(-2)] : null;
  )JS";
  json shape;
  {
    support::DesktopProgram program(CORVANE_PROGRAM, true);
    ASSERT_TRUE(program.started());
    ASSERT_TRUE(program.wait_until_ready()) << "the window did not show the page";
    ASSERT_TRUE(program.unlock()) << "the lock did not open";
    open_notes(program);
    new_note(program, title);
    const std::string main_window = window_named("^Corvane$");
    {
      ClipboardOwner owner("UTF8_STRING", files.path() / "big.md");
      // First the window reads from the clipboard's owner, then the page takes the 3 MB into the editor,
      // which is the long part: each step is waited for by its own event, and the limits only catch a
      // hang (a machine at a quarter of its speed beside other work takes a minute or more).
      EXPECT_TRUE(paste(program, owner, main_window))
          << "the window did not read the clipboard: " << owner.said();
      EXPECT_TRUE(wait_for(program,
                           "return document.querySelector('textarea[aria-label=\"笔记内容\"]').value"
                           ".endsWith('末尾');",
                           5min))
          << "the pasted note did not arrive: "
          << eval("return document.querySelector('textarea[aria-label=\"笔记内容\"]').value.length;");
    }
    shape = eval(count_script);
    ASSERT_TRUE(shape.is_array()) << shape;
    EXPECT_EQ(shape[1], "## 0 BTC-USDT 4h 复盘 [信号]");
    // The page answers a click, and its preview shows the beginning with a notice.
    EXPECT_EQ(eval("document.querySelector('.note-list input[type=checkbox]').click(); return true;"), true);
    EXPECT_TRUE(
        wait_for(program,
                 "return !!document.querySelector('.preview-cut') && "
                 "[...document.querySelectorAll('button')].some((b) => b.textContent === '删除所选');"));
    const fs::path shot = fs::path(CORVANE_ARTIFACT_DIR) / "gui-notes-big.png";
    fs::create_directories(shot.parent_path());
    EXPECT_EQ(support::DesktopProgram::value({{"control", "snapshot"}, {"path", shot.string()}}),
              (json{{"width", 1280}, {"height", 800}}));
    // Typing pauses: the note is written to the page's store.
    EXPECT_TRUE(wait_for(program, note_saved(title, "n.content.length === " + shape[0].dump()), 5min))
        << "the note was not saved: "
        << eval("return [...document.querySelectorAll('.notice')].map((e) => e.textContent);");
    quit(program);
  }
  support::DesktopProgram again(CORVANE_PROGRAM, true);
  ASSERT_TRUE(again.started());
  ASSERT_TRUE(again.wait_until_ready());
  ASSERT_TRUE(again.unlock()) << "the lock did not open";
  open_notes(again);
  EXPECT_EQ(eval("[...document.querySelectorAll('.note-item')].find((b) => b.textContent.includes('" + title +
                 "')).click(); return true;"),
            true);
  EXPECT_TRUE(wait_for(
      again, "return document.querySelector('input[aria-label=\"笔记标题\"]')?.value === '" + title + "';"));
  EXPECT_EQ(eval(count_script), shape);
  quit(again);
}

}  // namespace
