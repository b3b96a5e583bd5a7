#include "platform/fonts.hpp"

#include <fontconfig/fontconfig.h>

#include <algorithm>
#include <memory>
#include <set>
#include <string_view>

namespace corvane {

namespace {

// Copies `in` with each ill-formed UTF-8 sequence replaced by U+FFFD (one per maximal bad subpart).
std::string sanitize_utf8(std::string_view in) {
  static constexpr std::string_view kReplacement = "\xEF\xBF\xBD";
  std::string out;
  out.reserve(in.size());
  std::size_t i = 0;
  while (i < in.size()) {
    unsigned char c = static_cast<unsigned char>(in[i]);
    std::size_t len = 0;
    unsigned char lo = 0x80, hi = 0xBF;
    if (c < 0x80) {
      out += static_cast<char>(c);
      ++i;
      continue;
    } else if (c >= 0xC2 && c <= 0xDF) {
      len = 2;
    } else if (c >= 0xE0 && c <= 0xEF) {
      len = 3;
      if (c == 0xE0) lo = 0xA0;
      if (c == 0xED) hi = 0x9F;  // no surrogates
    } else if (c >= 0xF0 && c <= 0xF4) {
      len = 4;
      if (c == 0xF0) lo = 0x90;
      if (c == 0xF4) hi = 0x8F;
    } else {
      out += kReplacement;
      ++i;
      continue;
    }
    std::size_t j = 1;
    for (; j < len && i + j < in.size(); ++j) {
      unsigned char d = static_cast<unsigned char>(in[i + j]);
      unsigned char min = j == 1 ? lo : 0x80, max = j == 1 ? hi : 0xBF;
      if (d < min || d > max) break;
    }
    if (j == len) {
      out.append(in.substr(i, len));
    } else {
      out += kReplacement;
    }
    i += j;
  }
  return out;
}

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
    std::string name = sanitize_utf8(raw);
    while (!name.empty() && name.back() == '\0') name.pop_back();
    if (!name.empty()) names.insert(std::move(name));
  }
  return {names.begin(), names.end()};
}

std::vector<std::string> list_system_fonts() {
  // Picks up fonts installed or removed since the last call.
  FcInitBringUptoDate();
  std::unique_ptr<FcPattern, PatternFree> pattern(FcPatternCreate());
  std::unique_ptr<FcObjectSet, ObjectSetFree> objects(FcObjectSetBuild(FC_FAMILY, nullptr));
  if (!pattern || !objects) return {};
  std::unique_ptr<FcFontSet, FontSetFree> fonts(FcFontList(nullptr, pattern.get(), objects.get()));
  if (!fonts) return {};
  std::vector<std::string> raw;
  for (int i = 0; i < fonts->nfont; ++i) {
    FcChar8* family = nullptr;
    for (int n = 0; FcPatternGetString(fonts->fonts[i], FC_FAMILY, n, &family) == FcResultMatch; ++n)
      raw.emplace_back(reinterpret_cast<const char*>(family));
  }
  return collect_font_names(raw);
}

}  // namespace corvane
