#pragma once
// The translations store translations.db in the app data folder: its schema, the number of stored
// translations per language, and clearing them.

#include <cstdint>
#include <map>
#include <optional>
#include <string>
#include <string_view>

#include "utils/json.hpp"
#include "utils/sqlite.hpp"

namespace corvane {

// The schema batch run on every open (the statement texts SQLite keeps).
extern const std::string_view TRANSLATIONS_SCHEMA;

struct TranslationStatus {
  std::map<std::string, int64_t> languages;
  uint64_t total = 0;
};

// translations.db, created when missing, with its schema in place.
sqlite::Db open_translations_db();
// Rows of `translations` per language.
std::map<std::string, int64_t> translation_counts();
// Deletes the translations of `language` (every language when none); answers the number deleted.
int64_t clear_translations(const std::optional<std::string>& language);

TranslationStatus get_translation_status();

}  // namespace corvane

template <>
struct corvane::json::Record<corvane::TranslationStatus> {
  static constexpr std::string_view name = "TranslationStatus";
  static const auto& fields() {
    using T = corvane::TranslationStatus;
    static const auto f =
        std::make_tuple(json::field("languages", &T::languages), json::field("total", &T::total));
    return f;
  }
};
