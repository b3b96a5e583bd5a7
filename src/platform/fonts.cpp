/*
 * Asks fontconfig for the families of the installed fonts and turns the raw names into a sorted
 * list without repeats. list_system_fonts gathers the names; collect_font_names repairs, filters
 * and orders them without touching fontconfig.
 */
#include "platform/fonts.hpp"

#include <fontconfig/fontconfig.h>

#include <algorithm>
#include <memory>
#include <set>
#include <string_view>

#include "utils/utf8.hpp"

namespace corvane {

namespace {

struct PatternFree {
  void operator()(FcPattern* p) const { FcPatternDestroy(p); }
};
struct ObjectSetFree {
  void operator()(FcObjectSet* s) const { FcObjectSetDestroy(s); }
};
struct FontSetFree {
  void operator()(FcFontSet* s) const { FcFontSetDestroy(s); }
};

}  // namespace

std::vector<std::string> collect_font_names(const std::vector<std::string>& raw_names) {
  std::set<std::string> names;  // std::string compares by unsigned byte value
  for (const std::string& raw : raw_names) {
    std::string name = utf8_lossy(raw);
    while (!name.empty() && name.back() == '\0') name.pop_back();
    if (!name.empty()) names.insert(std::move(name));
  }
  // The set has already sorted and deduplicated: {"B", "A", "B"} gives {"A", "B"}.
  return {names.begin(), names.end()};
}

std::vector<std::string> list_system_fonts() {
  // Picks up fonts installed or removed since the last call.
  FcInitBringUptoDate();
  // A pattern with no properties matches every font.
  std::unique_ptr<FcPattern, PatternFree> pattern(FcPatternCreate());
  std::unique_ptr<FcObjectSet, ObjectSetFree> objects(FcObjectSetBuild(FC_FAMILY, nullptr));
  if (!pattern || !objects) return {};
  std::unique_ptr<FcFontSet, FontSetFree> fonts(FcFontList(nullptr, pattern.get(), objects.get()));
  if (!fonts) return {};
  std::vector<std::string> raw;
  for (int i = 0; i < fonts->nfont; ++i) {
    FcChar8* family = nullptr;
    // A font can carry several family names, so n rises until fontconfig reports no match. The
    // strings belong to the font set, so they are copied before it is freed.
    for (int n = 0; FcPatternGetString(fonts->fonts[i], FC_FAMILY, n, &family) == FcResultMatch; ++n)
      raw.emplace_back(reinterpret_cast<const char*>(family));
  }
  return collect_font_names(raw);
}

}  // namespace corvane
