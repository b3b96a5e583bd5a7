/*
 * Checks the recycle bin, a JSON array in recycle.json, both through its registered commands and
 * through direct calls to the service functions. A test usually writes the whole bin as text, runs
 * commands by entry id, then compares the answer, the bytes of the bin and the files that entries
 * point to. The steps of a test share that one bin file, so each sees what the step before it left
 * there. Exact age limits are checked against a fixed instant passed in, while the cleanup command
 * is checked with dates counted back from the present.
 */
#include <signal.h>
#include <sys/resource.h>

#include <thread>

#include "commands/recycle_commands.hpp"
#include "notes2_fixture.hpp"
#include "services/notes/recycle_service.hpp"
#include "services/settings/settings.hpp"

namespace corvane::testing_notes2 {
namespace {

// Builds one entry as compact JSON on a single line. The content holds a line break and quotes, so
// each entry also exercises escaping, and the title is not ASCII.
std::string entry_json(const std::string& id, const std::string& deleted_at, const std::string& file = "",
                       const std::string& type = "note") {
  // ordered_json keeps the keys in the order written here. A plain json object would sort them,
  // and the byte comparison with a listed entry would fail.
  nlohmann::ordered_json e = {{"id", id},
                              {"item_type", type},
                              {"original_id", "o-" + id},
                              {"title", "标题 " + id},
                              {"content", "c\n\"q\""},
                              {"file_path", file},
                              {"metadata", "{}"},
                              {"deleted_at", deleted_at}};
  return e.dump();
}

class RecycleTest : public Notes2Test {
 protected:
  // Runs before each test body, so the commands are registered by the time a test calls one.
  void SetUp() override { register_recycle_commands(table_); }
  fs::path bin() const { return app_dir() / "recycle.json"; }
  void put_bin(const std::string& text) { write_file(bin(), text); }
  // Returns the ids in the order of the answer, so callers check sorting as well as membership. A
  // rejected call is reported with EXPECT because ASSERT macros can only be used in functions that
  // return void.
  std::vector<std::string> ids_listed() {
    support::CommandAnswer a = call("list_recycle_items");
    EXPECT_TRUE(a.resolved) << a.value.dump();
    std::vector<std::string> ids;
    for (const auto& e : a.value) ids.push_back(e["id"].get<std::string>());
    return ids;
  }
};

TEST_F(RecycleTest, CompactFileComesBackPrettyAndEmptyAsBrackets) {
  // An extra key is read and dropped at the first write; the array form of an entry is read too.
  put_bin(
      "[" + entry_json("a", "2025-01-01T00:00:00Z") + "," +
      R"({"extra":1,"id":"b","item_type":"note","original_id":"ob","title":"t","content":"\u0001","file_path":"","metadata":"m","deleted_at":"x"})" +
      R"(,["c","note","oc","t","c","","m","2024-01-01T00:00:00Z"]])");
  // Deleting "a" is what forces a rewrite. The two entries left over then show how the object with
  // the extra key and the array form are both written back as plain objects.
  ASSERT_TRUE(call("permanent_delete", {{"id", "a"}}).resolved);
  EXPECT_EQ(read_file(bin()),
            "[\n  {\n    \"id\": \"b\",\n    \"item_type\": \"note\",\n    \"original_id\": \"ob\",\n"
            "    \"title\": \"t\",\n    \"content\": \"\\u0001\",\n    \"file_path\": \"\",\n"
            "    \"metadata\": \"m\",\n    \"deleted_at\": \"x\"\n  },\n  {\n    \"id\": \"c\",\n"
            "    \"item_type\": \"note\",\n    \"original_id\": \"oc\",\n    \"title\": \"t\",\n"
            "    \"content\": \"c\",\n    \"file_path\": \"\",\n    \"metadata\": \"m\",\n"
            "    \"deleted_at\": \"2024-01-01T00:00:00Z\"\n  }\n]");
  ASSERT_TRUE(call("permanent_delete", {{"id", "b"}}).resolved);
  ASSERT_TRUE(call("permanent_delete", {{"id", "c"}}).resolved);
  // Removing the last entry leaves a file with an empty array; the file itself is not deleted.
  EXPECT_EQ(read_file(bin()), "[]");
  EXPECT_EQ(ids_listed(), std::vector<std::string>{});
  // Non-ASCII text is written as it is.
  put_bin("[" + entry_json("x", "d") + "," + entry_json("y", "d") + "]");
  // "y" is there only to be deleted, so that "x" goes through a rewrite.
  ASSERT_TRUE(call("permanent_delete", {{"id", "y"}}).resolved);
  EXPECT_NE(read_file(bin()).find("\"title\": \"标题 x\""), std::string::npos);
}

// The order compares deleted_at as text, not as instants. The texts for p1, frac and offset are
// equal up to the seconds, then continue with 'Z', '.' and '+', which is their descending byte
// order. So frac comes after p1 although it is half a second later, and the empty text comes last.
TEST_F(RecycleTest, ListsByDeletedAtTextDescendingKeepingFileOrderOfEqualTexts) {
  put_bin("[" + entry_json("p1", "2025-01-01T00:00:00Z") + "," + entry_json("late", "2025-03-01T00:00:00Z") +
          "," + entry_json("p2", "2025-01-01T00:00:00Z") + "," + entry_json("bad", "") + "," +
          entry_json("offset", "2025-01-01T00:00:00+08:00") + "," +
          entry_json("frac", "2025-01-01T00:00:00.5Z") + "]");
  EXPECT_EQ(ids_listed(), (std::vector<std::string>{"late", "p1", "p2", "frac", "offset", "bad"}));
  // Listing leaves the file alone.
  EXPECT_EQ(read_file(bin()).front(), '[');
  // Entries are written here without raw line breaks, since the one in the content is escaped. A
  // line break in the file would therefore mean that listing had rewritten it in the indented
  // form.
  EXPECT_EQ(read_file(bin()).find('\n'), std::string::npos);
  support::CommandAnswer a = call("list_recycle_items");
  // Compares the whole entry as bytes, so listing must keep the key order and every value.
  EXPECT_EQ(a.value[0].dump(), entry_json("late", "2025-03-01T00:00:00Z"));
}

TEST_F(RecycleTest, MissingOrEmptyFileIsAnEmptyBin) {
  // The null pointer stands for a bin that was never written. The cast is needed because all
  // elements of the braced list must have the same type, and a bare nullptr would not match the
  // string.
  for (const char* content : {static_cast<const char*>(nullptr), " [ ] \n"}) {
    if (content) put_bin(content);
    EXPECT_EQ(ids_listed(), std::vector<std::string>{});
    EXPECT_EQ(rejection("permanent_delete", {{"id", "a"}}), "NOT_FOUND: Item not found in recycle bin");
    EXPECT_EQ(rejection("restore_item", {{"id", "a"}}), "NOT_FOUND: Item not found in recycle bin");
    support::CommandAnswer a = call("cleanup_expired");
    ASSERT_TRUE(a.resolved) << a.value.dump();
    EXPECT_EQ(a.value, 0);
  }
}

TEST_F(RecycleTest, BrokenFilesAreRefusedAndLeftAsTheyAre) {
  // This entry has the id the commands ask for and is old enough to expire, so a command that
  // accepted part of a broken file would have something to remove.
  const std::string ok = entry_json("a", "2020-01-01T00:00:00Z");
  struct Case {
    std::string text;
    std::string expected;  // prefix of the rejection
  };
  // One bad entry or stray text refuses the whole file. The entry without original_id also lacks
  // title, and the error names the first of the two in field order. A byte that is not UTF-8 is
  // reported as IO_ERROR, unlike the other cases, which are JSON errors.
  const std::vector<Case> cases = {
      {"\xEF\xBB\xBF[" + ok + "]", "JSON_ERROR: expected value at line 1 column 1"},
      {R"([{"id":"a","item_type":"n","original_id":"o","title":null,"content":"","file_path":"","metadata":"","deleted_at":""}])",
       "JSON_ERROR: invalid type: null, expected a string"},
      {R"([{"id":"a","item_type":"n","content":"","file_path":"","metadata":"","deleted_at":""}])",
       "JSON_ERROR: missing field `original_id`"},
      {R"([{"id":"a","id":"b","item_type":"n","original_id":"o","title":"","content":"","file_path":"","metadata":"","deleted_at":""}])",
       "JSON_ERROR: duplicate field `id`"},
      {"[" + ok + "] x", "JSON_ERROR: trailing characters"},
      {"[" + ok + ",1]", "JSON_ERROR: invalid type: integer `1`, expected struct RecycleItem"},
      {"[\"\xff\"]", "IO_ERROR: stream did not contain valid UTF-8"},
  };
  for (const Case& c : cases) {
    put_bin(c.text);
    // Reading commands and changing commands have to fail with the same error, so all four run on
    // each broken file.
    for (const auto& [name, args] :
         std::vector<std::pair<std::string, nlohmann::json>>{{"list_recycle_items", nlohmann::json::object()},
                                                             {"permanent_delete", {{"id", "a"}}},
                                                             {"cleanup_expired", nlohmann::json::object()},
                                                             {"restore_item", {{"id", "a"}}}}) {
      EXPECT_THAT(rejection(name, args), ::testing::StartsWith(c.expected)) << name << " on " << c.text;
    }
    // Checked after all four commands, so none of them may repair, shorten or empty a file it
    // could not read.
    EXPECT_EQ(read_file(bin()), c.text);
  }
}

TEST_F(RecycleTest, DeletesOnlyFilesInsideTheAppDataFolder) {
  support::TempDir outside;
  const fs::path inside = app_dir() / "media" / "note" / "n1" / "image" / "a.png";
  // As text this path starts with the app data folder, but its two ".." steps lead to the parent
  // folder. A plain prefix comparison would wrongly accept it.
  const fs::path escaped = app_dir() / "media" / ".." / ".." / "escaped.txt";
  write_file(inside, "x");
  write_file(outside.path() / "o.txt", "x");
  write_file(app_dir().parent_path() / "escaped.txt", "x");
  // The entry for this file holds only "rel.txt". The file exists in the app data folder, yet it
  // has to stay, so a relative path is not resolved against that folder.
  write_file(app_dir() / "rel.txt", "x");
  // A folder of the app data folder that is a link: out of it, and back into it.
  fs::create_directory_symlink(outside.path(), app_dir() / "media" / "linked");
  fs::create_directory_symlink(app_dir() / "media" / "note", app_dir() / "alias");
  // The "alias" entry reaches this file through the link, and its real location is inside the app
  // data folder.
  write_file(app_dir() / "media" / "note" / "n2" / "b.png", "x");
  // Each entry is one path case. "gone" names a file that does not exist, and "dir" names a folder
  // instead of a file.
  put_bin("[" + entry_json("in", "d", inside.string()) + "," +
          entry_json("out", "d", (outside.path() / "o.txt").string()) + "," +
          entry_json("up", "d", escaped.string()) + "," + entry_json("rel", "d", "rel.txt") + "," +
          entry_json("gone", "d", (app_dir() / "missing.txt").string()) + "," +
          entry_json("dir", "d", (app_dir() / "media").string()) + "," +
          entry_json("through", "d", (app_dir() / "media" / "linked" / "o.txt").string()) + "," +
          entry_json("alias", "d", (app_dir() / "alias" / "n2" / "b.png").string()) + "]");
  // Every delete succeeds and drops its entry, whether or not the file it names may be removed. A
  // refused path is not an error to the caller.
  for (const char* id : {"in", "out", "up", "rel", "gone", "dir", "through", "alias"})
    EXPECT_TRUE(call("permanent_delete", {{"id", id}}).resolved) << id;
  EXPECT_FALSE(fs::exists(inside));
  EXPECT_FALSE(fs::exists(app_dir() / "media" / "note" / "n2" / "b.png"));
  // Deleting through the link removes the file behind it and leaves the link itself in place.
  EXPECT_TRUE(fs::is_symlink(app_dir() / "alias"));
  EXPECT_TRUE(fs::exists(outside.path() / "o.txt"));
  EXPECT_TRUE(fs::exists(app_dir().parent_path() / "escaped.txt"));
  EXPECT_TRUE(fs::exists(app_dir() / "rel.txt"));
  EXPECT_TRUE(fs::is_directory(app_dir() / "media"));
  EXPECT_EQ(read_file(bin()), "[]");
}

TEST_F(RecycleTest, EntriesNamingTheProgramsOwnStoresRemoveOnlyTheEntry) {
  const std::vector<std::string> stores = {"recycle.json",       "settings.json", "auth.json",
                                           "backup_config.json", "paper.db",      "backtest.db-wal"};
  // recycle.json is left out because put_bin writes the real bin there further down.
  for (const auto& name : stores)
    if (name != "recycle.json") write_file(app_dir() / name, "keep");
  write_file(app_dir() / "media" / "notes.db", "x");  // a user's file below the stores' level
  std::string list = "[";
  for (std::size_t i = 0; i < stores.size(); ++i)
    list += entry_json("s" + std::to_string(i), "d", (app_dir() / stores[i]).string()) + ",";
  // The extra "." makes the path text differ from the plain one while it still names
  // settings.json, so comparing whole path strings would miss it.
  list += entry_json("dot", "d", (app_dir() / "." / "settings.json").string()) + ",";
  list += entry_json("media", "d", (app_dir() / "media" / "notes.db").string()) + "]";
  put_bin(list);
  for (std::size_t i = 0; i < stores.size(); ++i)
    EXPECT_TRUE(call("permanent_delete", {{"id", "s" + std::to_string(i)}}).resolved) << stores[i];
  EXPECT_TRUE(call("permanent_delete", {{"id", "dot"}}).resolved);
  // The entry "s0" names recycle.json itself. That the bin can still be listed after its delete
  // shows that the file was rewritten and not removed.
  EXPECT_EQ(ids_listed(), std::vector<std::string>{"media"});
  for (const auto& name : stores)
    if (name != "recycle.json") EXPECT_EQ(read_file(app_dir() / name), "keep") << name;
  // A name ending in ".db" is protected only directly in the app data folder, so this file in a
  // subfolder is deleted as usual.
  EXPECT_TRUE(call("permanent_delete", {{"id", "media"}}).resolved);
  EXPECT_FALSE(fs::exists(app_dir() / "media" / "notes.db"));
  EXPECT_EQ(read_file(bin()), "[]");
}

// Makes every write that would grow a file past `bytes` fail (EFBIG), for the lifetime of the object.
class FileSizeLimit {
 public:
  // By default SIGXFSZ ends the process when a write passes the limit. The signal has to be
  // ignored before the limit drops, so that the write returns an error instead.
  explicit FileSizeLimit(rlim_t bytes) {
    old_handler_ = ::signal(SIGXFSZ, SIG_IGN);
    ::getrlimit(RLIMIT_FSIZE, &old_);
    rlimit r = old_;
    // Only the soft limit changes. The hard limit stays as it was, because a process without
    // privileges could not raise it again afterwards.
    r.rlim_cur = bytes;
    ::setrlimit(RLIMIT_FSIZE, &r);
  }
  // Restores in reverse order: the limit goes up before the old signal handler returns, so at no
  // moment can a write end the process.
  ~FileSizeLimit() {
    ::setrlimit(RLIMIT_FSIZE, &old_);
    ::signal(SIGXFSZ, old_handler_);
  }

 private:
  // Both saved values belong to the whole process, so the limit also hits writes from other
  // threads while the object lives.
  rlimit old_{};
  sighandler_t old_handler_;
};

TEST_F(RecycleTest, AFailedWriteKeepsBothTheEntryAndItsFile) {
  const fs::path file = app_dir() / "media" / "f.txt";
  write_file(file, "x");
  // "a" is far past 15 days, while "never" is not a date and cannot expire. The expiry pass below
  // therefore has exactly one entry to count.
  const std::string text =
      "[" + entry_json("a", "2000-01-01T00:00:00Z", file.string()) + "," + entry_json("b", "never") + "]";
  put_bin(text);
  {
    // Even the one entry that would remain takes more than 16 bytes, so the rewrite must fail.
    // Reading is not limited, so the commands get as far as writing. The block ends the limit
    // before the checks that follow.
    FileSizeLimit limit(16);
    EXPECT_THAT(rejection("permanent_delete", {{"id", "a"}}), ::testing::StartsWith("IO_ERROR: "));
    // The expiry pass drops the failure and counts the entry, but removes nothing.
    EXPECT_EQ(cleanup_expired_items(15), 1u);
  }
  // The bin has to be written before the file is removed. In the other order a failed write would
  // leave an entry whose file is already gone.
  EXPECT_TRUE(fs::exists(file));
  EXPECT_EQ(read_file(bin()), text);
}

TEST(RecycleAge, WholeDaysTowardZeroFromTheParsedInstant) {
  const UtcTime now = *parse_rfc3339("2025-06-16T00:00:00Z");
  struct Case {
    const char* deleted_at;
    // No value means that the text could not be parsed, which differs from an age of 0 days.
    std::optional<int64_t> days;
  };
  // Rounding toward zero matters for times ahead of now: 23 h 59 min 59.9 s ahead gives 0, where
  // rounding down would give -1. The 739417 days of the far past are about 6.4e19 nanoseconds,
  // more than an int64_t holds.
  const std::vector<Case> cases = {
      {"2025-06-01T00:00:01Z", 14},                                           // 14 d 23 h 59 min 59 s
      {"2025-06-01T00:00:00Z", 15},                                           // exactly 15 days
      {"2025-06-01T00:00:00.000000001Z", 14},                                 // one nanosecond short
      {"2025-06-01T08:00:00+08:00", 15},                                      // the same instant as 00:00Z
      {"2025-06-01 00:00:00z", 15},           {"2025-06-16T23:59:59.9Z", 0},  // less than a day ahead
      {"2025-06-17T00:00:00Z", -1},                                           // a full day ahead
      {"0001-01-01T00:00:00Z", 739417},                                       // far past: no overflow
      {"not a date", std::nullopt},           {"", std::nullopt},
      {"2025-06-01", std::nullopt},
  };
  for (const Case& c : cases) EXPECT_EQ(recycle_age_days(c.deleted_at, now), c.days) << c.deleted_at;
}

TEST_F(RecycleTest, ExpiryRemovesOldEntriesAndTheirFilesInOnePass) {
  const UtcTime now = *parse_rfc3339("2025-06-16T00:00:00Z");
  const fs::path old_file = app_dir() / "media" / "old.txt";
  write_file(old_file, "x");
  // With a limit of 15 days, "stays" is one second short and has age 14, while "old" has age 15
  // and expires, so the limit is inclusive. "yesterday" cannot be parsed and is kept at any age
  // limit.
  put_bin("[" + entry_json("stays", "2025-06-01T00:00:01Z") + "," +
          entry_json("old", "2025-06-01T00:00:00Z", old_file.string()) + "," +
          entry_json("bad", "yesterday") + "," + entry_json("ancient", "0001-01-01T00:00:00Z") + "," +
          entry_json("future", "2025-06-17T00:00:00Z") + "]");
  EXPECT_EQ(cleanup_expired_items(15, now), 2u);
  EXPECT_FALSE(fs::exists(old_file));
  // "bad" is listed first because the 'y' of "yesterday" sorts above the digits.
  EXPECT_EQ(ids_listed(), (std::vector<std::string>{"bad", "future", "stays"}));
  // With 0 days every parsed date expires except one a full day or more ahead.
  put_bin("[" + entry_json("soon", "2025-06-16T23:59:59Z") + "," +
          entry_json("future", "2025-06-17T00:00:00Z") + "]");
  // "soon" is less than a day ahead, so its age is 0 and reaches the limit of 0. "future" has age
  // -1 and stays.
  EXPECT_EQ(cleanup_expired_items(0, now), 1u);
  EXPECT_EQ(ids_listed(), std::vector<std::string>{"future"});
}

TEST_F(RecycleTest, ExpiredDuplicateIdsRemoveEntriesAsOneDeletePerIdWould) {
  const UtcTime now = *parse_rfc3339("2025-06-16T00:00:00Z");
  // Only the second "d" is expired; a delete by id takes the first entry with that id.
  put_bin("[" + entry_json("d", "2025-06-15T00:00:00Z") + "," + entry_json("d", "2025-01-01T00:00:00Z") +
          "," + entry_json("e", "2025-06-15T00:00:00Z") + "]");
  // The expired second "d" is counted once, and its id then takes out the first "d", which is only
  // one day old.
  EXPECT_EQ(cleanup_expired_items(15, now), 1u);
  support::CommandAnswer a = call("list_recycle_items");
  ASSERT_EQ(a.value.size(), 2u);
  // The listing puts "e" from June first, so index 1 is the remaining "d", and its January date
  // shows that the expired entry is the one left.
  EXPECT_EQ(a.value[1]["deleted_at"], "2025-01-01T00:00:00Z");
}

TEST_F(RecycleTest, CleanupCommandUsesTheRecycleDaysSetting) {
  const UtcTime now = UtcTime::now();
  // Dropping the fraction of a second makes the date slightly older, so when the command reads the
  // clock later the age is at least the given number of days.
  auto ago = [&](int64_t days) { return format_rfc3339(UtcTime{now.secs - days * 86400, 0}); };
  put_bin("[" + entry_json("new", ago(1)) + "," + entry_json("old", ago(20)) + "]");
  support::CommandAnswer a = call("cleanup_expired");
  ASSERT_TRUE(a.resolved) << a.value.dump();
  EXPECT_EQ(a.value, 1);
  // Nothing has been stored yet, so the default setting decides: it keeps an entry of 1 day and
  // expires one of 20.
  EXPECT_EQ(ids_listed(), std::vector<std::string>{"new"});
  // Loading first and changing one field keeps the other settings as they were.
  Settings s = load_settings();
  s.recycle_days = 0;
  store_settings(s);
  EXPECT_EQ(call("cleanup_expired").value, 1);
  EXPECT_EQ(read_file(bin()), "[]");
  // Broken settings: the error, and nothing removed.
  put_bin("[" + entry_json("old", ago(20)) + "]");
  // The settings must be read before the bin is changed, since without a valid limit no entry may
  // be removed.
  write_file(app_dir() / "settings.json", "{");
  EXPECT_THAT(rejection("cleanup_expired"), ::testing::StartsWith("JSON_ERROR: "));
  EXPECT_EQ(ids_listed(), std::vector<std::string>{"old"});
}

TEST_F(RecycleTest, RestoreAndMoveAreRefused) {
  // The type match is case-sensitive: "article" and "category" get the message about a removed
  // module, while "Article" falls through to the general one.
  put_bin("[" + entry_json("a", "d", "", "article") + "," + entry_json("c", "d", "", "category") + "," +
          entry_json("A", "d", "", "Article") + "," + entry_json("n", "d", "", "note") + "]");
  const std::string before = read_file(bin());
  EXPECT_EQ(rejection("restore_item", {{"id", "a"}}),
            "UNSUPPORTED: Cannot restore 'article' items: module removed");
  EXPECT_EQ(rejection("restore_item", {{"id", "c"}}),
            "UNSUPPORTED: Cannot restore 'category' items: module removed");
  EXPECT_EQ(rejection("restore_item", {{"id", "A"}}),
            "UNSUPPORTED: Restore is not supported for content type 'Article'");
  EXPECT_EQ(rejection("restore_item", {{"id", "n"}}),
            "UNSUPPORTED: Restore is not supported for content type 'note'");
  EXPECT_EQ(read_file(bin()), before);
  // Moving is refused whatever the bin holds, a broken file included.
  put_bin("{broken");
  EXPECT_EQ(rejection("move_to_recycle", {{"itemType", "article"}, {"id", "1"}}),
            "UNSUPPORTED: Content type 'article' is no longer supported by recycle");
  // The empty list is refused as well, so the type is rejected whatever the ids are. Two strings
  // in braces make a JSON array here, because an object would need each element to be a pair.
  for (const nlohmann::json& ids : {nlohmann::json::array(), nlohmann::json{"1", "2"}})
    EXPECT_EQ(rejection("batch_move_to_recycle", {{"itemType", "笔记"}, {"ids", ids}}),
              "UNSUPPORTED: Content type '笔记' is no longer supported by recycle");
  EXPECT_EQ(read_file(bin()), "{broken");
  // Arguments are checked before the type is refused: a number among the ids gives the argument
  // error, not UNSUPPORTED.
  EXPECT_THAT(rejection("batch_move_to_recycle", {{"itemType", "x"}, {"ids", {1}}}),
              ::testing::HasSubstr("invalid args `ids` for command `batch_move_to_recycle`"));
  EXPECT_EQ(
      rejection("move_to_recycle", {{"itemType", "x"}}),
      "invalid args `id` for command `move_to_recycle`: command move_to_recycle missing required key id");
}

// Each delete reads the whole bin, drops one entry and writes the rest back. If two deletes
// overlapped, the later write would bring back an entry the other had removed, and the bin would
// not end up empty.
TEST_F(RecycleTest, ConcurrentDeletesLoseNoChange) {
  std::string text = "[";
  for (int i = 0; i < 40; ++i) text += (i ? "," : "") + entry_json("i" + std::to_string(i), "d");
  put_bin(text + "]");
  std::vector<std::thread> threads;
  // Thread t deletes t, t + 4, t + 8 and so on, 10 of the 40 ids each, with no id shared. t is
  // captured by value because the loop changes it while the threads run.
  for (int t = 0; t < 4; ++t)
    threads.emplace_back([t] {
      for (int i = t; i < 40; i += 4) delete_recycle_item("i" + std::to_string(i));
    });
  for (auto& th : threads) th.join();
  EXPECT_EQ(read_file(bin()), "[]");
}

}  // namespace
}  // namespace corvane::testing_notes2
