#include "services/notes/translation_service.hpp"

#include "utils/error.hpp"

namespace corvane {

const std::string_view TRANSLATIONS_SCHEMA =
    "CREATE TABLE IF NOT EXISTS translations (\n"
    "            id INTEGER PRIMARY KEY AUTOINCREMENT,\n"
    "            article_id TEXT NOT NULL,\n"
    "            language TEXT NOT NULL,\n"
    "            original_hash TEXT NOT NULL,\n"
    "            translated_title TEXT NOT NULL,\n"
    "            translated_content TEXT NOT NULL,\n"
    "            created_at TEXT NOT NULL,\n"
    "            updated_at TEXT NOT NULL,\n"
    "            UNIQUE(article_id, language)\n"
    "        );\n"
    "        CREATE INDEX IF NOT EXISTS idx_translations_article_lang\n"
    "            ON translations(article_id, language);\n"
    "        CREATE TABLE IF NOT EXISTS article_slugs (\n"
    "            article_id TEXT PRIMARY KEY,\n"
    "            english_title TEXT NOT NULL,\n"
    "            slug TEXT NOT NULL,\n"
    "            updated_at TEXT NOT NULL\n"
    "        );\n"
    "        CREATE TABLE IF NOT EXISTS category_translations (\n"
    "            category_id TEXT NOT NULL,\n"
    "            language TEXT NOT NULL,\n"
    "            translated_name TEXT NOT NULL,\n"
    "            updated_at TEXT NOT NULL,\n"
    "            UNIQUE(category_id, language)\n"
    "        );\n"
    "        CREATE TABLE IF NOT EXISTS about_translations (\n"
    "            language TEXT PRIMARY KEY,\n"
    "            translated_html TEXT NOT NULL,\n"
    "            updated_at TEXT NOT NULL\n"
    "        );\n"
    "        CREATE TABLE IF NOT EXISTS article_meta_descriptions (\n"
    "            article_id TEXT PRIMARY KEY,\n"
    "            content_hash TEXT NOT NULL,\n"
    "            description TEXT NOT NULL,\n"
    "            updated_at TEXT NOT NULL\n"
    "        );";

sqlite::Db open_translations_db() {
  const std::filesystem::path dir = app_data_dir();
  sqlite::Db db = sqlite::Db::open(dir / "translations.db");
  db.exec(TRANSLATIONS_SCHEMA);
  return db;
}

std::map<std::string, int64_t> translation_counts() {
  sqlite::Db db = open_translations_db();
  sqlite::Stmt st = db.prepare("SELECT language, COUNT(*) as cnt FROM translations GROUP BY language");
  std::map<std::string, int64_t> counts;
  while (st.step()) counts[st.get<std::string>(0)] = st.get<int64_t>(1);
  return counts;
}

int64_t clear_translations(const std::optional<std::string>& language) {
  sqlite::Db db = open_translations_db();
  if (language) return db.execute("DELETE FROM translations WHERE language = ?1", *language);
  return db.execute("DELETE FROM translations");
}

TranslationStatus get_translation_status() {
  TranslationStatus status;
  status.languages = translation_counts();
  for (const auto& [language, count] : status.languages) status.total += static_cast<uint64_t>(count);
  return status;
}

}  // namespace corvane
