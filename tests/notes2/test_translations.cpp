/*
 * Checks the translation store, an SQLite file in the app data folder, through its status and
 * clear commands and by reading the tables directly. Tests add rows over short-lived connections
 * of their own, run a command, and count what is left. The last tests make the store impossible to
 * open and compare the full error text, once with a folder in the file's place and once in a child
 * process that sees the data folder as read-only.
 */
#include <sched.h>
#include <sys/mount.h>
#include <sys/wait.h>
#include <unistd.h>

#include <optional>

#include "commands/translation_commands.hpp"
#include "notes2_fixture.hpp"
#include "services/notes/translation_service.hpp"

namespace corvane::testing_notes2 {
namespace {

class TranslationsTest : public Notes2Test {
 protected:
  void SetUp() override { register_translation_commands(table_); }

  // Only the article and the language vary. The table is unique on that pair, so a test can add
  // each pair once unless it clears the table in between. The connection closes on return, before
  // the next command runs.
  void add(const std::string& article, const std::string& language) {
    sqlite::Db db = open_translations_db();
    db.execute(
        "INSERT INTO translations (article_id, language, original_hash, translated_title, "
        "translated_content, "
        "created_at, updated_at) VALUES (?1, ?2, 'h', 't', 'c', 'now', 'now')",
        article, language);
  }
  // The table name is joined into the text because SQLite cannot bind a name as a parameter, so
  // pass only fixed names.
  int64_t rows(const std::string& table) {
    sqlite::Db db = open_translations_db();
    return db.query_value<int64_t>("SELECT COUNT(*) FROM " + table);
  }
};

TEST_F(TranslationsTest, AFreshStoreHasTheFiveTablesAndTheIndexAsWritten) {
  // Running a command first shows that it creates the store by itself and answers with zero
  // counts, not an error.
  support::CommandAnswer a = call("get_translation_status");
  ASSERT_TRUE(a.resolved) << a.value.dump();
  EXPECT_EQ(a.value.dump(), R"({"languages":{},"total":0})");
  ASSERT_TRUE(fs::exists(app_dir() / "translations.db"));

  sqlite::Db db = open_translations_db();
  // The filter drops the objects SQLite adds itself for AUTOINCREMENT and UNIQUE. Ordering by
  // rowid gives the order in which the statements ran.
  sqlite::Stmt st =
      db.prepare("SELECT type, name, sql FROM sqlite_master WHERE name NOT LIKE 'sqlite_%' ORDER BY rowid");
  std::vector<std::string> names;
  std::string sql_text;
  while (st.step()) {
    names.push_back(st.get<std::string>(0) + " " + st.get<std::string>(1));
    sql_text += st.get<std::string>(2) + ";\n";
  }
  EXPECT_EQ(names, (std::vector<std::string>{"table translations", "index idx_translations_article_lang",
                                             "table article_slugs", "table category_translations",
                                             "table about_translations", "table article_meta_descriptions"}));
  // SQLite keeps each statement from its keyword on, without "IF NOT EXISTS"; the line breaks and
  // indents inside reach the stored text.
  EXPECT_THAT(sql_text,
              ::testing::StartsWith("CREATE TABLE translations (\n            id INTEGER PRIMARY KEY "
                                    "AUTOINCREMENT,\n            article_id TEXT NOT NULL,\n"));
  EXPECT_THAT(sql_text, ::testing::HasSubstr("UNIQUE(article_id, language)\n        );\n"
                                             "CREATE INDEX idx_translations_article_lang\n"
                                             "            ON translations(article_id, language);\n"));
  EXPECT_THAT(sql_text, ::testing::EndsWith("            updated_at TEXT NOT NULL\n        );\n"));
  // The constant keeps "IF NOT EXISTS", which the stored text lacks, so the script can run again
  // on a store that already has its tables.
  EXPECT_TRUE(TRANSLATIONS_SCHEMA.starts_with("CREATE TABLE IF NOT EXISTS translations (\n"));
  EXPECT_TRUE(TRANSLATIONS_SCHEMA.ends_with("NOT NULL\n        );"));
}

TEST_F(TranslationsTest, CountsPerLanguageAndClearsByExactLanguage) {
  add("a1", "en");
  add("a2", "en");
  add("a1", "ja");
  // "EN" and "en" count as different languages, so this row does not break the unique pair of a1
  // and "en".
  add("a1", "EN");
  {
    sqlite::Db db = open_translations_db();
    // These rows are in other tables and have to survive every clear below.
    db.execute("INSERT INTO article_slugs VALUES ('a1', 'T', 't', 'now')");
    db.execute("INSERT INTO about_translations VALUES ('en', '<p/>', 'now')");
  }
  support::CommandAnswer a = call("get_translation_status");
  // Parsing both sides into plain json makes the comparison ignore key order; the place of
  // "languages" is checked separately after it.
  EXPECT_EQ(nlohmann::json::parse(a.value.dump()),
            nlohmann::json::parse(R"({"languages":{"en":2,"ja":1,"EN":1},"total":4})"));
  EXPECT_EQ(a.value.begin().key(), "languages");

  EXPECT_EQ(call("clear_translation_cache", {{"language", "en"}}).value, 2);
  EXPECT_EQ(call("clear_translation_cache", {{"language", "fr"}}).value, 0);
  // An empty text is an ordinary language that matches no row. Only null or a missing argument
  // clears all languages.
  EXPECT_EQ(call("clear_translation_cache", {{"language", ""}}).value, 0);
  EXPECT_EQ(translation_counts(), (std::map<std::string, int64_t>{{"EN", 1}, {"ja", 1}}));
  // Removes the two rows left, "EN" and "ja".
  EXPECT_EQ(call("clear_translation_cache", {{"language", nullptr}}).value, 2);
  add("a1", "en");
  EXPECT_EQ(call("clear_translation_cache").value, 1);
  EXPECT_EQ(rows("translations"), 0);
  EXPECT_EQ(rows("article_slugs"), 1);
  EXPECT_EQ(rows("about_translations"), 1);
}

TEST_F(TranslationsTest, ALanguageOfAnotherTypeIsRefusedBeforeAnythingRuns) {
  add("a1", "en");
  EXPECT_THAT(rejection("clear_translation_cache", {{"language", 1}}),
              ::testing::StartsWith("invalid args `language` for command `clear_translation_cache`: "));
  // The row is still there, so the wrong type was not taken for a missing language, which would
  // have cleared the table.
  EXPECT_EQ(rows("translations"), 1);
}

// The failure of get_translation_status ("CODE: message") in a child process whose app data folder is
// mounted read-only in a mount namespace of its own; nothing when the system does not let it make one.
std::optional<std::string> status_failure_in_read_only_folder(const fs::path& dir) {
  int out[2];
  if (::pipe(out) != 0) return std::nullopt;
  // The mounts are made in a child so that the test process keeps its own writable view of the
  // folder.
  const pid_t pid = ::fork();
  if (pid == 0) {
    ::close(out[0]);
    // Making the mounts private first keeps them from spreading to the parent. Binding the folder
    // onto itself turns it into a mount point, and a second call is needed because a new bind
    // mount ignores the read-only flag.
    if (::unshare(CLONE_NEWNS) != 0 || ::mount(nullptr, "/", nullptr, MS_REC | MS_PRIVATE, nullptr) != 0 ||
        ::mount(dir.c_str(), dir.c_str(), nullptr, MS_BIND, nullptr) != 0 ||
        ::mount(nullptr, dir.c_str(), nullptr, MS_REMOUNT | MS_BIND | MS_RDONLY, nullptr) != 0)
      ::_exit(2);
    // The child leaves through _exit so that it does not run the exit handlers or flush the output
    // buffers it copied from the test process.
    const std::string text = support::error_of([] { get_translation_status(); }).to_text();
    ::_exit(::write(out[1], text.data(), text.size()) == static_cast<ssize_t>(text.size()) ? 0 : 1);
  }
  ::close(out[1]);
  std::string text;
  char buf[512];
  // Reading ends only when no write end is open, which is why the parent closes its own copy
  // first. Reading before waiting also keeps the child from blocking on a full pipe.
  for (ssize_t n; (n = ::read(out[0], buf, sizeof buf)) > 0;) text.append(buf, static_cast<std::size_t>(n));
  ::close(out[0]);
  int status = 0;
  ::waitpid(pid, &status, 0);
  // Exit status 2 means that a mount step failed and 1 that the text was not written in full; both
  // give no value, as does a child ended by a signal.
  if (!WIFEXITED(status) || WEXITSTATUS(status) != 0) return std::nullopt;
  return text;
}

TEST_F(TranslationsTest, AnUnopenableStoreIsAnSqliteError) {
  const fs::path db = app_dir() / "translations.db";
  // A folder with the name of the database cannot be opened as a file, not even by root.
  fs::create_directories(db);
  EXPECT_EQ(rejection("get_translation_status"),
            "SQLITE_ERROR: unable to open database file " + db.string() + ": Is a directory (os error 21)");
}

TEST_F(TranslationsTest, AReadOnlyDataFolderIsNamedAsTheReason) {
  // No command has run yet in this test, so the store does not exist and opening it would have to
  // create it.
  const fs::path db = app_data_dir() / "translations.db";
  // Tests run as root, for whom a folder's mode does not stop a write: the folder is mounted read-only
  // instead, where the system allows it.
  std::optional<std::string> read_only = status_failure_in_read_only_folder(app_dir());
  if (!read_only) GTEST_SKIP() << "no mount namespace for a read-only folder";
  EXPECT_EQ(*read_only, "SQLITE_ERROR: unable to open database file " + db.string() +
                            ": it cannot be created in " + app_dir().string() +
                            ": Read-only file system (os error 30)");
  // Checked from the parent, whose view of the folder was never read-only, so a file created by
  // mistake would be visible here.
  EXPECT_FALSE(fs::exists(db));
}

}  // namespace
}  // namespace corvane::testing_notes2
