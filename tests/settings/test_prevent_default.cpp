#include <gtest/gtest.h>

#include <cstdio>
#include <filesystem>
#include <fstream>
#include <map>
#include <string>

#include "lib/prevent_default.hpp"
#include "support/test_support.hpp"

namespace fs = std::filesystem;
using namespace corvane;

namespace {

std::string frame(const std::string& origin_line, const std::string& script) {
  return origin_line + R"js(
if (window.location.origin.includes(ORIGIN ?? '')) {
  function onKey(key, options = {}) {
    key = key.toLowerCase();
    options.altKey ??= false;
    options.ctrlKey ??= false;
    options.metaKey ??= false;
    options.shiftKey ??= false;

    window.addEventListener('keydown', (e) => {
      if (
        e.altKey !== options.altKey ||
        e.ctrlKey !== options.ctrlKey ||
        e.metaKey !== options.metaKey ||
        e.shiftKey !== options.shiftKey
      ) {
        return;
      }

      if (e.key?.toLowerCase() === key) {
        e.preventDefault();
      }
    });
  }

  function onPointer(name) {
    window.addEventListener(name, (e) => {
      e.preventDefault();
    });
  }

  )js" + script +
         "\n}\n";
}

const std::string kDefaultCalls =
    "onKey('F3',{});onKey('f',{ctrlKey:true});onKey('g',{ctrlKey:true});onKey('g',{ctrlKey:true,shiftKey:"
    "true});"
    "onKey('F7',{});onKey('i',{ctrlKey:true,shiftKey:true});onKey('j',{ctrlKey:true});"
    "onKey('Tab',{shiftKey:true});onKey('F5',{});onKey('F5',{ctrlKey:true});onKey('F5',{shiftKey:true});"
    "onKey('r',{ctrlKey:true});onKey('r',{ctrlKey:true,shiftKey:true});onKey('u',{ctrlKey:true});"
    "onKey('o',{ctrlKey:true});onKey('p',{ctrlKey:true});onKey('p',{ctrlKey:true,shiftKey:true});"
    "onPointer('contextmenu');";

TEST(PreventDefaultTest, DefaultScriptText) {
  auto script = build_blocker_script(default_blocker_builder());
  EXPECT_EQ(*script, frame("const ORIGIN=null;", kDefaultCalls));
  EXPECT_EQ(*prevent_default_script(), *script);
  EXPECT_EQ(prevent_default_script(), prevent_default_script());  // generated once

  PreventDefaultPlugin plugin = build_prevent_default_plugin(default_blocker_builder());
  EXPECT_EQ(plugin.name, "prevent-default");
  EXPECT_TRUE(plugin.main_frame_only);
  EXPECT_EQ(*plugin.init_script, *script);

  // Bits above bit 9 mean nothing.
  PreventDefaultBuilder all_bits;
  all_bits.categories = 0xffffffffu;
  EXPECT_EQ(*build_blocker_script(all_bits), *script);
}

TEST(PreventDefaultTest, BuilderVariations) {
  struct Case {
    std::string name;
    PreventDefaultBuilder builder;
    std::string expected;
  };
  PreventDefaultBuilder custom;
  custom.origin = "corvane.localhost";
  custom.categories = block_category::FIND_KEYS | block_category::CONTEXT_MENU_EVENT;
  custom.shortcuts = {KeyCombo{"K", {ModifierKey::Alt, ModifierKey::Ctrl, ModifierKey::Alt}},
                      PointerEventKind::ContextMenu, KeyCombo{"Escape", {}}};
  PreventDefaultBuilder none;
  none.categories = 0;
  PreventDefaultBuilder print_only;
  print_only.categories = block_category::PRINT_KEYS;
  print_only.origin = "";

  const Case cases[] = {
      {"custom", custom,
       frame("const ORIGIN='corvane.localhost';",
             "onKey('K',{altKey:true,ctrlKey:true,altKey:true});onPointer('contextmenu');onKey('Escape',{});"
             "onKey('F3',{});onKey('f',{ctrlKey:true});onKey('g',{ctrlKey:true});"
             "onKey('g',{ctrlKey:true,shiftKey:true});onPointer('contextmenu');")},
      {"none", none, frame("const ORIGIN=null;", "")},
      {"print only, empty origin", print_only,
       frame("const ORIGIN='';", "onKey('p',{ctrlKey:true});onKey('p',{ctrlKey:true,shiftKey:true});")},
  };
  for (const auto& c : cases) EXPECT_EQ(*build_blocker_script(c.builder), c.expected) << c.name;
}

TEST(PreventDefaultTest, TextForms) {
  using M = ModifierKey;
  const std::pair<BlockedInput, std::string> cases[] = {
      {KeyCombo{"g", {M::Shift, M::Ctrl}}, "keyboard:ctrl+shift+g"},
      {KeyCombo{"F5", {}}, "keyboard:f5"},
      {KeyCombo{"Tab", {M::Meta, M::Alt, M::Meta}}, "keyboard:alt+meta+tab"},
      {PointerEventKind::ContextMenu, "pointer:contextmenu"},
  };
  for (const auto& [input, text] : cases) EXPECT_EQ(input.text_form(), text);
  EXPECT_EQ(block_category_inputs(block_category::RELOAD_KEYS).size(), 5u);
  EXPECT_TRUE(block_category_inputs(1u << 10).empty());
}

// Runs the generated script in node against a stand-in window and reports, for each input, whether the
// page's default action was prevented.
class ScriptBehaviour : public ::testing::Test {
 protected:
  std::map<std::string, bool> run(const std::string& script, const std::string& page_origin) {
    corvane::support::TempDir tmp;
    fs::path js = tmp.path() / "harness.js";
    std::ofstream(js) << "const listeners = [];\n"
                      << "globalThis.window = { location: { origin: '" << page_origin << "' },\n"
                      << "  addEventListener: (type, fn) => listeners.push([type, fn]) };\n"
                      << script << "\n"
                      << R"js(
function fire(type, props) {
  let prevented = false;
  const e = Object.assign({ altKey: false, ctrlKey: false, metaKey: false, shiftKey: false,
                            preventDefault() { prevented = true; } }, props);
  for (const [t, fn] of listeners) if (t === type) fn(e);
  return prevented;
}
const cases = {
  'Ctrl+F': ['keydown', { key: 'f', ctrlKey: true }],
  'Ctrl+G': ['keydown', { key: 'g', ctrlKey: true }],
  'Ctrl+Shift+G': ['keydown', { key: 'G', ctrlKey: true, shiftKey: true }],
  'F3': ['keydown', { key: 'F3' }],
  'F5': ['keydown', { key: 'F5' }],
  'Ctrl+F5': ['keydown', { key: 'F5', ctrlKey: true }],
  'Shift+F5': ['keydown', { key: 'F5', shiftKey: true }],
  'Ctrl+R': ['keydown', { key: 'r', ctrlKey: true }],
  'Ctrl+Shift+R': ['keydown', { key: 'R', ctrlKey: true, shiftKey: true }],
  'F7': ['keydown', { key: 'F7' }],
  'Ctrl+Shift+I': ['keydown', { key: 'I', ctrlKey: true, shiftKey: true }],
  'Ctrl+J': ['keydown', { key: 'j', ctrlKey: true }],
  'Shift+Tab': ['keydown', { key: 'Tab', shiftKey: true }],
  'Ctrl+U': ['keydown', { key: 'u', ctrlKey: true }],
  'Ctrl+O': ['keydown', { key: 'o', ctrlKey: true }],
  'Ctrl+P': ['keydown', { key: 'p', ctrlKey: true }],
  'Ctrl+Shift+P': ['keydown', { key: 'P', ctrlKey: true, shiftKey: true }],
  'contextmenu': ['contextmenu', {}],
  'Ctrl+Alt+F': ['keydown', { key: 'f', ctrlKey: true, altKey: true }],
  'Ctrl+Shift+F': ['keydown', { key: 'F', ctrlKey: true, shiftKey: true }],
  'Alt+F5': ['keydown', { key: 'F5', altKey: true }],
  'Tab': ['keydown', { key: 'Tab' }],
  'a': ['keydown', { key: 'a' }],
  'no key': ['keydown', { ctrlKey: true }],
};
for (const [name, [type, props]] of Object.entries(cases)) console.log(name + '=' + (fire(type, props) ? 1 : 0));
console.log('listeners=' + listeners.length);
)js";
    std::map<std::string, bool> out;
    std::string cmd = "node " + js.string() + " 2>&1";
    FILE* p = ::popen(cmd.c_str(), "r");
    if (!p) return out;
    char line[256];
    while (std::fgets(line, sizeof line, p)) {
      std::string s(line);
      while (!s.empty() && (s.back() == '\n' || s.back() == '\r')) s.pop_back();
      auto eq = s.rfind('=');
      if (eq == std::string::npos) {
        ADD_FAILURE() << "node: " << s;
        continue;
      }
      std::string value = s.substr(eq + 1);
      out[s.substr(0, eq)] = value == "1";
      if (s.rfind("listeners=", 0) == 0) listeners = std::stoi(value);
    }
    ::pclose(p);
    return out;
  }

  void SetUp() override {
    if (std::system("node --version >/dev/null 2>&1") != 0) GTEST_SKIP() << "node is not installed";
  }

  int listeners = -1;
};

TEST_F(ScriptBehaviour, DefaultScriptBlocksExactlyTheListedInputs) {
  auto r = run(*prevent_default_script(), "corvane://localhost");
  ASSERT_FALSE(r.empty());
  for (const char* blocked :
       {"Ctrl+F", "Ctrl+G", "Ctrl+Shift+G", "F3", "F5", "Ctrl+F5", "Shift+F5", "Ctrl+R", "Ctrl+Shift+R", "F7",
        "Ctrl+Shift+I", "Ctrl+J", "Shift+Tab", "Ctrl+U", "Ctrl+O", "Ctrl+P", "Ctrl+Shift+P", "contextmenu"})
    EXPECT_TRUE(r.at(blocked)) << blocked;
  for (const char* passes : {"Ctrl+Alt+F", "Ctrl+Shift+F", "Alt+F5", "Tab", "a", "no key"})
    EXPECT_FALSE(r.at(passes)) << passes;
  EXPECT_EQ(listeners, 18);
}

TEST_F(ScriptBehaviour, OriginLimitsThePagesAndNoCategoriesAddsNoListener) {
  PreventDefaultBuilder scoped;
  scoped.origin = "corvane.localhost";
  auto script = build_blocker_script(scoped);
  EXPECT_TRUE(run(*script, "http://corvane.localhost").at("Ctrl+P"));
  EXPECT_EQ(listeners, 18);
  EXPECT_FALSE(run(*script, "https://example.org").at("Ctrl+P"));
  EXPECT_EQ(listeners, 0);

  PreventDefaultBuilder none;
  none.categories = 0;
  EXPECT_FALSE(run(*build_blocker_script(none), "corvane://localhost").at("Ctrl+F"));
  EXPECT_EQ(listeners, 0);
}

}  // namespace
