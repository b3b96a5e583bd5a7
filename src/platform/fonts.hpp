#pragma once
// The names of the font families installed on the system (fontconfig).

#include <string>
#include <vector>

namespace corvane {

// Every family name that fontconfig lists for the installed fonts (all names of a font, localised ones
// included), each once, none empty, sorted by the bytes of its UTF-8 form (so case-sensitive, "@"
// before "A", Latin names before CJK ones). Enumerated afresh on every call; never fails (an empty
// list when nothing is found).
std::vector<std::string> list_system_fonts();

// The rules by which a reported face name is taken, applied to a batch of raw names: bytes that are
// not valid UTF-8 become U+FFFD, trailing NUL characters are dropped, empty names are skipped,
// duplicates (compared exactly) are dropped, and the result is sorted in byte order.
std::vector<std::string> collect_font_names(const std::vector<std::string>& raw_names);

}  // namespace corvane
