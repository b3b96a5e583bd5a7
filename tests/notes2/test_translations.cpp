#include "commands/translation_commands.hpp"
#include "notes2_fixture.hpp"
#include "services/notes/translation_service.hpp"

namespace corvane::testing_notes2 {
namespace {

class TranslationsTest : public Notes2Test {
 protected:
  void SetUp() override { register_translation_commands(table_); }

  void add(const std::string& article, const std::string& language) {
    sqlite::Db db = open_translations_db();
    db.execute(
        "INSERT INTO translations (article_id, language, original_hash, translated_title, "
        "translated_content, "
        "created_at, updated_at) VALUES (?1, ?2, 'h', 't', 'c', 'now', 'now')",
        article, language);
  }
  int64_t rows(const std::string& table) {
    sqlite::Db db = open_translations_db();
    return db.query_value<int64_t>("SELECT COUNT(*) FROM " + table);
  }
};

TEST_F(TranslationsTest, AFreshStoreHasTheFiveTablesAndTheIndexAsWritten) {
  support::CommandAnswer a = call("get_translation_status");
  ASSERT_TRUE(a.resolved) << a.value.dump();
  EXPECT_EQ(a.value.dump(), R"({"languages":{},"total":0})");
  ASSERT_TRUE(fs::exists(app_dir() / "translations.db"));

  sqlite::Db db = open_translations_db();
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
  EXPECT_TRUE(TRANSLATIONS_SCHEMA.starts_with("CREATE TABLE IF NOT EXISTS translations (\n"));
  EXPECT_TRUE(TRANSLATIONS_SCHEMA.ends_with("NOT NULL\n        );"));
}

TEST_F(TranslationsTest, CountsPerLanguageAndClearsByExactLanguage) {
  add("a1", "en");
  add("a2", "en");
  add("a1", "ja");
  add("a1", "EN");
  {
    sqlite::Db db = open_translations_db();
    db.execute("INSERT INTO article_slugs VALUES ('a1', 'T', 't', 'now')");
    db.execute("INSERT INTO about_translations VALUES ('en', '<p/>', 'now')");
  }
  support::CommandAnswer a = call("get_translation_status");
  EXPECT_EQ(nlohmann::json::parse(a.value.dump()),
            nlohmann::json::parse(R"({"languages":{"en":2,"ja":1,"EN":1},"total":4})"));
  EXPECT_EQ(a.value.begin().key(), "languages");

  EXPECT_EQ(call("clear_translation_cache", {{"language", "en"}}).value, 2);
  EXPECT_EQ(call("clear_translation_cache", {{"language", "fr"}}).value, 0);
  EXPECT_EQ(call("clear_translation_cache", {{"language", ""}}).value, 0);
  EXPECT_EQ(translation_counts(), (std::map<std::string, int64_t>{{"EN", 1}, {"ja", 1}}));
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
  EXPECT_EQ(rows("translations"), 1);
}

TEST_F(TranslationsTest, AnUnopenableStoreIsAnSqliteError) {
  fs::create_directories(app_dir() / "translations.db");
  EXPECT_THAT(rejection("get_translation_status"), ::testing::StartsWith("SQLITE_ERROR: "));
}

}  // namespace
}  // namespace corvane::testing_notes2
