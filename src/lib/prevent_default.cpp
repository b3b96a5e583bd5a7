#include "lib/prevent_default.hpp"

#include <array>
#include <string_view>

namespace corvane {

namespace {

// The fixed frame of the script; "/*ORIGIN*/" and "/*SCRIPT*/" are replaced when it is built.
// A key combination must match exactly: Ctrl+F is blocked only while Alt, Meta and Shift are up.
constexpr std::string_view kTemplate = R"js(/*ORIGIN*/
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

  /*SCRIPT*/
}
)js";

constexpr std::string_view kOriginMarker = "/*ORIGIN*/";
constexpr std::string_view kScriptMarker = "/*SCRIPT*/";

std::string_view script_name(ModifierKey m) {
  switch (m) {
    case ModifierKey::Alt:
      return "altKey";
    case ModifierKey::Ctrl:
      return "ctrlKey";
    case ModifierKey::Meta:
      return "metaKey";
    case ModifierKey::Shift:
      return "shiftKey";
  }
  return "";
}

std::string_view text_name(ModifierKey m) {
  switch (m) {
    case ModifierKey::Alt:
      return "alt";
    case ModifierKey::Ctrl:
      return "ctrl";
    case ModifierKey::Meta:
      return "meta";
    case ModifierKey::Shift:
      return "shift";
  }
  return "";
}

std::string_view pointer_event_name(PointerEventKind) {
  return "contextmenu";
}

KeyCombo key(std::string k, std::vector<ModifierKey> mods = {}) {
  return KeyCombo{std::move(k), std::move(mods)};
}

void replace_all(std::string& text, std::string_view from, std::string_view to) {
  std::size_t pos = 0;
  while ((pos = text.find(from, pos)) != std::string::npos) {
    text.replace(pos, from.size(), to);
    pos += to.size();
  }
}

std::string render(const BlockedInput& input) {
  if (const PointerEventKind* p = input.pointer_event())
    return "onPointer('" + std::string(pointer_event_name(*p)) + "');";
  const KeyCombo& combo = *input.key_combo();
  std::string options;
  for (ModifierKey m : combo.modifiers) {
    options += script_name(m);
    options += ":true,";
  }
  while (!options.empty() && options.back() == ',') options.pop_back();
  return "onKey('" + combo.key + "',{" + options + "});";
}

}  // namespace

std::string BlockedInput::text_form() const {
  if (const PointerEventKind* p = pointer_event()) return "pointer:" + std::string(pointer_event_name(*p));
  const KeyCombo& combo = std::get<KeyCombo>(value_);
  std::string out = "keyboard:";
  static constexpr std::array<ModifierKey, 4> kOrder{ModifierKey::Ctrl, ModifierKey::Shift, ModifierKey::Alt,
                                                     ModifierKey::Meta};
  for (ModifierKey m : kOrder) {
    for (ModifierKey have : combo.modifiers) {
      if (have == m) {
        out += text_name(m);
        out += '+';
        break;
      }
    }
  }
  for (char c : combo.key) out += (c >= 'A' && c <= 'Z') ? static_cast<char>(c - 'A' + 'a') : c;
  return out;
}

std::vector<BlockedInput> block_category_inputs(std::uint32_t bit) {
  using M = ModifierKey;
  namespace bc = block_category;
  switch (bit) {
    case bc::FIND_KEYS:
      return {key("F3"), key("f", {M::Ctrl}), key("g", {M::Ctrl}), key("g", {M::Ctrl, M::Shift})};
    case bc::CARET_KEY:
      return {key("F7")};
    case bc::INSPECTOR_KEY:
      return {key("i", {M::Ctrl, M::Shift})};
    case bc::DOWNLOADS_KEY:
      return {key("j", {M::Ctrl})};
    case bc::REVERSE_TAB_KEY:
      return {key("Tab", {M::Shift})};
    case bc::RELOAD_KEYS:
      return {key("F5"), key("F5", {M::Ctrl}), key("F5", {M::Shift}), key("r", {M::Ctrl}),
              key("r", {M::Ctrl, M::Shift})};
    case bc::VIEW_SOURCE_KEY:
      return {key("u", {M::Ctrl})};
    case bc::OPEN_FILE_KEY:
      return {key("o", {M::Ctrl})};
    case bc::PRINT_KEYS:
      return {key("p", {M::Ctrl}), key("p", {M::Ctrl, M::Shift})};
    case bc::CONTEXT_MENU_EVENT:
      return {PointerEventKind::ContextMenu};
    default:
      return {};
  }
}

PreventDefaultBuilder default_blocker_builder() {
  return PreventDefaultBuilder{};
}

std::shared_ptr<const std::string> build_blocker_script(PreventDefaultBuilder builder) {
  std::vector<BlockedInput> inputs = std::move(builder.shortcuts);
  for (int bit = 0; bit <= 9; ++bit) {
    std::uint32_t flag = 1u << bit;
    if (builder.categories & flag) {
      for (BlockedInput& in : block_category_inputs(flag)) inputs.push_back(std::move(in));
    }
  }
  std::string pieces;
  for (const BlockedInput& in : inputs) pieces += render(in);

  std::string origin_line =
      builder.origin ? "const ORIGIN='" + *builder.origin + "';" : std::string("const ORIGIN=null;");

  std::string script(kTemplate);
  replace_all(script, kOriginMarker, origin_line);
  replace_all(script, kScriptMarker, pieces);
  return std::make_shared<const std::string>(std::move(script));
}

PreventDefaultPlugin build_prevent_default_plugin(PreventDefaultBuilder builder) {
  return PreventDefaultPlugin{"prevent-default", build_blocker_script(std::move(builder)), true};
}

std::shared_ptr<const std::string> prevent_default_script() {
  static const std::shared_ptr<const std::string> script = build_blocker_script(default_blocker_builder());
  return script;
}

}  // namespace corvane
