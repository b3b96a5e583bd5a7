/*
 * Keeps translated texts in a SQLite file: it opens the file, applies the table definitions, and
 * counts or deletes rows of `translations`. Counting and clearing each open a database handle of
 * their own through open_translations_db, so neither needs an earlier call to have created the
 * tables. The status call adds up what the counting call returns. When SQLite cannot open the
 * file, a helper probes the file system so that the error can name the path and a likely cause.
 */
#include "services/notes/translation_service.hpp"

#include <fcntl.h>
#include <sqlite3.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>

#include "utils/error.hpp"
#include "utils/utf8.hpp"

namespace corvane {

// IF NOT EXISTS makes the batch repeatable, but it also means that editing a column here does not
// change a table already on disk. UNIQUE(article_id, language) allows one row per article and
// language.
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

namespace {

// Why `file` cannot be opened for reading and writing, as the system words it: the file's own access, or,
// when it is missing, whether its folder takes a new file (a read-only data folder does not). Empty when
// nothing is found.
std::string open_failure_reason(const std::filesystem::path& file) {
  struct stat st {};
  if (::stat(file.c_str(), &st) == 0) {
    // A folder can pass the access test below, so it has to be ruled out first.
    if (S_ISDIR(st.st_mode)) return os_error_text(EISDIR);
    // AT_EACCESS tests with the effective user and group, the ones a real open uses; plain
    // access() would test the real ones.
    if (::faccessat(AT_FDCWD, file.c_str(), R_OK | W_OK, AT_EACCESS) != 0) return os_error_text(errno);
    return {};
  }
  // Errors other than a missing file, such as a parent folder that may not be searched, are
  // already the reason.
  if (errno != ENOENT) return os_error_text(errno);
  const std::filesystem::path dir = file.parent_path();
  // Creating a file needs both write and search permission on its folder.
  if (::faccessat(AT_FDCWD, dir.c_str(), W_OK | X_OK, AT_EACCESS) != 0)
    return "it cannot be created in " + utf8_lossy(dir.string()) + ": " + os_error_text(errno);
  return {};
}

}  // namespace

sqlite::Db open_translations_db() {
  const std::filesystem::path file = app_data_dir() / "translations.db";
  try {
    sqlite::Db db = sqlite::Db::open(file);
    db.exec(TRANSLATIONS_SCHEMA);
    return db;
  } catch (const sqlite::SqliteError& e) {
    // The low byte of an extended result code is the primary code: 526 (SQLITE_CANTOPEN_ISDIR) &
    // 0xff gives 14, SQLITE_CANTOPEN. Other errors pass through unchanged.
    if ((e.result_code & 0xff) != SQLITE_CANTOPEN) throw;
    // SQLite's text alone names neither the file nor the reason.
    std::string reason = open_failure_reason(file);
    // The full result code is kept, so callers can still tell cases apart after the message has
    // grown.
    throw sqlite::SqliteError(
        e.message + " " + utf8_lossy(file.string()) + (reason.empty() ? "" : ": " + reason), e.result_code);
  }
}

std::map<std::string, int64_t> translation_counts() {
  sqlite::Db db = open_translations_db();
  // A language without rows yields no group and so is missing from the map instead of being listed
  // with 0.
  sqlite::Stmt st = db.prepare("SELECT language, COUNT(*) as cnt FROM translations GROUP BY language");
  std::map<std::string, int64_t> counts;
  while (st.step()) counts[st.get<std::string>(0)] = st.get<int64_t>(1);
  return counts;
}

int64_t clear_translations(const std::optional<std::string>& language) {
  sqlite::Db db = open_translations_db();
  // An empty string still counts as a given language and does not clear the whole table; that
  // takes nullopt.
  if (language) return db.execute("DELETE FROM translations WHERE language = ?1", *language);
  return db.execute("DELETE FROM translations");
}

TranslationStatus get_translation_status() {
  TranslationStatus status;
  status.languages = translation_counts();
  // COUNT(*) is never negative, so the cast loses nothing; counts of 3 and 2 give a total of 5.
  for (const auto& [language, count] : status.languages) status.total += static_cast<uint64_t>(count);
  return status;
}

}  // namespace corvane
