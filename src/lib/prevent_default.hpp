#pragma once
// The "prevent-default" web-view plugin: an initialization script, run in every page, that stops the
// browser's own reaction to a set of key combinations and to the context menu (find bar, developer
// tools, reload, print, ...), so that these inputs do nothing in the front end.

#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <variant>
#include <vector>

namespace corvane {

enum class ModifierKey : std::uint8_t { Alt = 0, Ctrl = 1, Meta = 2, Shift = 3 };

// One key combination; `key` is compared with the browser's key name, case-insensitively.
struct KeyCombo {
  std::string key;
  std::vector<ModifierKey> modifiers;  // rendered in this order; repetitions allowed
};

enum class PointerEventKind : std::uint8_t { ContextMenu };

// One input that the script blocks.
class BlockedInput {
 public:
  BlockedInput(KeyCombo combo) : value_(std::move(combo)) {}  // NOLINT(runtime/explicit)
  BlockedInput(PointerEventKind kind) : value_(kind) {}       // NOLINT(runtime/explicit)

  // "keyboard:ctrl+shift+g" (distinct modifiers in the order ctrl, shift, alt, meta, then the key in
  // lower case) or "pointer:contextmenu".
  std::string text_form() const;

  bool is_key_combo() const { return std::holds_alternative<KeyCombo>(value_); }
  const KeyCombo* key_combo() const { return std::get_if<KeyCombo>(&value_); }
  const PointerEventKind* pointer_event() const { return std::get_if<PointerEventKind>(&value_); }

 private:
  std::variant<KeyCombo, PointerEventKind> value_;
};

// Category bits of PreventDefaultBuilder::categories; bits above bit 9 are ignored.
namespace block_category {
inline constexpr std::uint32_t FIND_KEYS = 1u << 0;           // F3; Ctrl+F; Ctrl+G; Ctrl+Shift+G
inline constexpr std::uint32_t CARET_KEY = 1u << 1;           // F7
inline constexpr std::uint32_t INSPECTOR_KEY = 1u << 2;       // Ctrl+Shift+I
inline constexpr std::uint32_t DOWNLOADS_KEY = 1u << 3;       // Ctrl+J
inline constexpr std::uint32_t REVERSE_TAB_KEY = 1u << 4;     // Shift+Tab
inline constexpr std::uint32_t RELOAD_KEYS = 1u << 5;         // F5; Ctrl+F5; Shift+F5; Ctrl+R; Ctrl+Shift+R
inline constexpr std::uint32_t VIEW_SOURCE_KEY = 1u << 6;     // Ctrl+U
inline constexpr std::uint32_t OPEN_FILE_KEY = 1u << 7;       // Ctrl+O
inline constexpr std::uint32_t PRINT_KEYS = 1u << 8;          // Ctrl+P; Ctrl+Shift+P
inline constexpr std::uint32_t CONTEXT_MENU_EVENT = 1u << 9;  // the "contextmenu" pointer event
inline constexpr std::uint32_t ALL = 1023;
}  // namespace block_category

struct PreventDefaultBuilder {
  std::vector<BlockedInput> shortcuts;  // blocked ahead of the categories' inputs
  std::optional<std::string> origin;    // when set, act only on pages whose origin contains it
  std::uint32_t categories = block_category::ALL;
};

// The inputs one category adds, in their fixed order (empty for bits without meaning).
std::vector<BlockedInput> block_category_inputs(std::uint32_t category_bit);

PreventDefaultBuilder default_blocker_builder();

// The script text. Key texts and the origin are inserted unchanged: they come from code, never
// from outside input.
std::shared_ptr<const std::string> build_blocker_script(PreventDefaultBuilder builder);

// What the shell registers: a plugin named "prevent-default" whose script runs in the main frame of
// every page the web view loads.
struct PreventDefaultPlugin {
  std::string name;
  std::shared_ptr<const std::string> init_script;
  bool main_frame_only = true;
};

PreventDefaultPlugin build_prevent_default_plugin(PreventDefaultBuilder builder);

// The script of the default builder, generated once per process; the shell injects it into every page.
std::shared_ptr<const std::string> prevent_default_script();

}  // namespace corvane
