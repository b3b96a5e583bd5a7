// Page storage of the real window survives a restart: IndexedDB of the app origin, written in one run
// of the program, is read back in the next one with the same private folders, and a note created in
// a market page's notes tab is listed again. The virtual display and private folders come from the
// suite's environment (test_gui_shell.cpp); without a display the test is skipped.

#include <gtest/gtest.h>

#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <string>

#include "support/desktop_session.hpp"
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

// Polls a script until it answers true.
bool wait_for(support::DesktopProgram& program, const std::string& script) {
  return program.wait_until([&] {
    auto a = support::DesktopProgram::control({{"control", "eval"}, {"script", script}});
    return a && a->value("ok", false) && (*a)["value"] == true;
  });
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
    EXPECT_EQ(eval(R"JS(
      [...document.querySelectorAll('button')].find((b) => b.textContent === '新建笔记').click();
      const t = setInterval(() => {
        const input = document.querySelector('input[aria-label="笔记标题"]');
        if (!input) return;
        clearInterval(t);
        Object.getOwnPropertyDescriptor(HTMLInputElement.prototype, 'value').set.call(input, ')JS" +
                   title + R"JS(');
        input.dispatchEvent(new Event('input', {bubbles: true}));
      }, 20);
      return true;
    )JS"),
              true);
    // Saved once the editor has written it to the store.
    EXPECT_TRUE(wait_for(program, std::string(R"JS(
      const r = indexedDB.open('corvane-notes');
      const db = await new Promise((ok, fail) => { r.onsuccess = () => ok(r.result); r.onerror = fail; });
      if (!db.objectStoreNames.contains('notes')) { db.close(); return false; }
      const all = await new Promise((ok) => { const q = db.transaction('notes').objectStore('notes').getAll(); q.onsuccess = () => ok(q.result); });
      db.close();
      return all.some((n) => n.title === ')JS") +
                                      title + "' && n.module === 'coin');"))
        << "the note was not saved";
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

}  // namespace
