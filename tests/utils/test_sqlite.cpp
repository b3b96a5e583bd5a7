/*
 * Exercises the SQLite wrapper against real database files, then the UTF-8 helpers on plain byte
 * strings. Each database test opens its own file in a temporary directory, prepares or runs SQL
 * through a connection, and compares the values read back or the exact text of the error thrown.
 * Several tests open a second connection to the same file to see committed data or to run into
 * locks. Scopes matter throughout: leaving one rolls back an open transaction or closes a
 * connection before the file is touched by other means.
 */
#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <cstdint>
#include <fstream>
#include <functional>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "support/test_support.hpp"
#include "utils/sqlite.hpp"
#include "utils/utf8.hpp"

using namespace corvane::sqlite;
using corvane::AppError;
using namespace std::chrono_literals;

namespace {

// The message of the SQLITE_ERROR that `f` throws, or "<no error>".
std::string error_of(const std::function<void()>& f) {
  // Only AppError is turned into text; another exception type escapes and fails the calling test.
  // The code is checked here as well, so callers need to compare the message alone. A call that
  // does not throw gives a text that matches none of the expected messages.
  try {
    f();
  } catch (const AppError& e) {
    EXPECT_EQ(e.code, "SQLITE_ERROR");
    return e.message;
  }
  return "<no error>";
}

class SqliteTest : public ::testing::Test {
 protected:
  // Declared before the path because members are initialised in order and the path is built from
  // this directory. No database file exists until a test opens one.
  corvane::support::TempDir tmp;
  std::filesystem::path path = tmp.path() / "t.db";
};

}  // namespace

TEST_F(SqliteTest, BindAndReadBackEveryKind) {
  Db db = Db::open(path);
  db.exec("CREATE TABLE t (id INTEGER PRIMARY KEY, i INTEGER, r REAL, s TEXT, b BLOB, n TEXT);");
  // The numbered parameters take the arguments of bind_all in order, so ?1 is the integer and ?5
  // the empty optional, which is stored as NULL.
  Stmt ins = db.prepare("INSERT INTO t (i, r, s, b, n) VALUES (?1, ?2, ?3, ?4, ?5)");
  std::vector<uint8_t> blob{0, 1, 2, 255};
  // The smallest 64-bit integer is written as a subtraction because 9223372036854775808 does not
  // fit a signed 64-bit literal before the minus is applied.
  ins.bind_all(int64_t{-9223372036854775807 - 1}, 3.5, std::string("文本"), blob, std::optional<int>());
  EXPECT_EQ(ins.execute(), 1);
  EXPECT_EQ(db.last_insert_rowid(), 1);
  // The same statement again, with names, an empty text and an empty blob (not NULL).
  Stmt named = db.prepare("INSERT INTO t (i, r, s, b, n) VALUES (:i, :r, :s, :b, :n)");
  // Covers the conversions on the way in: true is stored as 1, and the integer 2 goes into a REAL
  // column. Each bind returns something that can be bound again, which allows the chain.
  named.bind(":i", true).bind(":r", 2).bind(":s", "").bind(":b", std::vector<uint8_t>{}).bind(":n", "x");
  EXPECT_EQ(named.execute(), 1);
  EXPECT_EQ(db.changes(), 1);

  // Ordering by id fixes which row comes first, so the first step lands on the row from bind_all
  // and the second on the row from the named parameters.
  Stmt q = db.prepare("SELECT i, r, s, b, n FROM t ORDER BY id");
  ASSERT_TRUE(q.step());
  EXPECT_EQ(q.column_count(), 5);
  EXPECT_EQ(q.column_name(2), "s");
  EXPECT_EQ(q.get<int64_t>(0), INT64_MIN);
  // The column is called r, so this also shows that lookup by name ignores case.
  EXPECT_EQ(q.get<double>("R"), 3.5);
  EXPECT_EQ(q.get<std::string>(2), "文本");
  EXPECT_EQ(q.get<std::vector<uint8_t>>(3), blob);
  EXPECT_EQ(q.get<std::optional<std::string>>(4), std::nullopt);
  EXPECT_TRUE(q.is_null(4));
  ASSERT_TRUE(q.step());
  EXPECT_EQ(q.get<bool>(0), true);
  EXPECT_EQ(q.get<int>(0), 1);
  EXPECT_EQ(q.get<double>(1), 2.0);  // stored as REAL by the column affinity
  EXPECT_EQ(q.get<std::string>(2), "");
  // The type is checked before the value, since a NULL and an empty blob could otherwise be
  // confused.
  EXPECT_EQ(q.column_type(3), ColumnType::Blob);
  EXPECT_TRUE(q.get<std::vector<uint8_t>>(3).empty());
  EXPECT_EQ(q.get<std::optional<std::string>>(4), "x");
  // Converts the whole current row in one call, with the type list matched to the columns by
  // position. It does not advance the statement, which is why the next step reports the end.
  auto [i, r, s, b, n] =
      q.row<int64_t, double, std::string, std::vector<uint8_t>, std::optional<std::string>>();
  EXPECT_EQ(i, 1);
  EXPECT_EQ(n, "x");
  EXPECT_FALSE(q.step());
}

TEST_F(SqliteTest, QueryHelpers) {
  Db db = Db::open(path);
  db.exec("CREATE TABLE kv (k TEXT PRIMARY KEY, v INTEGER); INSERT INTO kv VALUES ('a', 1), ('b', 2);");
  EXPECT_EQ(db.query_value<int64_t>("SELECT COUNT(*) FROM kv"), 2);
  // The row is chosen by v = 2, so the bound number has to compare as an integer with the column.
  auto [k, v] = db.query_row<std::string, int>("SELECT k, v FROM kv WHERE v = ?1", 2);
  EXPECT_EQ(k, "b");
  EXPECT_EQ(v, 2);
  EXPECT_EQ(db.query_optional<int64_t>("SELECT v FROM kv WHERE k = ?1", "a"), 1);
  // No matching row gives an empty optional here, whereas query_row throws for the same situation.
  EXPECT_EQ(db.query_optional<int64_t>("SELECT v FROM kv WHERE k = ?1", "zz"), std::nullopt);
  // Returns the number of changed rows. The values 1 and 2 become 11 and 12, which gives the sum
  // of 23 checked next and the single values read below.
  EXPECT_EQ(db.execute("UPDATE kv SET v = v + ?1", 10), 2);
  EXPECT_EQ(db.query_value<int64_t>("SELECT SUM(v) FROM kv"), 23);

  // A statement is reset after query_row, so it can run again with new bindings.
  Stmt st = db.prepare("SELECT v FROM kv WHERE k = ?1");
  // SQLite refuses to bind to a statement that is still in the middle of its rows, so the second
  // bind depends on the reset after the first query_row.
  st.bind(1, "a");
  EXPECT_EQ(std::get<0>(st.query_row<int>()), 11);
  st.bind(1, "b");
  EXPECT_EQ(std::get<0>(st.query_row<int>()), 12);
}

TEST_F(SqliteTest, LayerErrorTexts) {
  Db db = Db::open(path);
  // One row holds a value for each kind of failure. 3000000000 is above the 32-bit maximum of
  // 2147483647, and x'61ff62' is a valid letter followed by a byte that UTF-8 never uses, hence
  // the error at index 1.
  db.exec(
      "CREATE TABLE t (i INTEGER, r REAL, s TEXT, b BLOB, n INTEGER, big INTEGER, bad TEXT);"
      "INSERT INTO t VALUES (5, 3.5, 'txt', x'0102', NULL, 3000000000, CAST(x'61ff62' AS TEXT));");
  // The bytes e4 b8 begin a three-byte character and then stop, so the last column is reported as
  // incomplete rather than invalid.
  Stmt q = db.prepare("SELECT i, r, s, b, n, big, bad, CAST(x'e4b8' AS TEXT) AS cut FROM t");
  ASSERT_TRUE(q.step());

  struct Case {
    std::string what;
    std::function<void()> read;
    std::string message;
  };
  // The closures refer to q and db, and those that read q need it to stay on its single row. An
  // optional target accepts NULL but not a wrong type, a bad index or broken text, so some cases
  // ask for one to show that it still throws.
  const std::vector<Case> cases = {
      {"real as integer", [&] { q.get<int64_t>(1); }, "Invalid column type Real at index: 1, name: r"},
      {"text as integer", [&] { q.get<int64_t>(2); }, "Invalid column type Text at index: 2, name: s"},
      {"blob as integer", [&] { q.get<std::optional<int64_t>>(3); },
       "Invalid column type Blob at index: 3, name: b"},
      {"null as integer", [&] { q.get<int64_t>(4); }, "Invalid column type Null at index: 4, name: n"},
      {"real as bool", [&] { q.get<bool>(1); }, "Invalid column type Real at index: 1, name: r"},
      {"text as real", [&] { q.get<double>(2); }, "Invalid column type Text at index: 2, name: s"},
      {"blob as real", [&] { q.get<double>(3); }, "Invalid column type Blob at index: 3, name: b"},
      {"integer as text", [&] { q.get<std::string>(0); }, "Invalid column type Integer at index: 0, name: i"},
      {"real as text", [&] { q.get<std::optional<std::string>>(1); },
       "Invalid column type Real at index: 1, name: r"},
      {"blob as text", [&] { q.get<std::string>(3); }, "Invalid column type Blob at index: 3, name: b"},
      {"null as text", [&] { q.get<std::string>(4); }, "Invalid column type Null at index: 4, name: n"},
      {"text as blob", [&] { q.get<std::vector<uint8_t>>(2); },
       "Invalid column type Text at index: 2, name: s"},
      {"invalid utf-8", [&] { q.get<std::string>(6); },
       "Conversion error from type Text at index: 6, invalid utf-8 sequence of 1 bytes from index 1"},
      {"cut utf-8", [&] { q.get<std::optional<std::string>>(7); },
       "Conversion error from type Text at index: 7, incomplete utf-8 byte sequence from index 0"},
      {"index past the end", [&] { q.get<int64_t>(8); }, "Invalid column index: 8"},
      {"negative index", [&] { q.get<std::optional<int64_t>>(-1); }, "Invalid column index: -1"},
      {"unknown name", [&] { q.get<int64_t>("nope"); }, "Invalid column name: nope"},
      {"out of range", [&] { q.get<int32_t>(5); }, "Integer 3000000000 out of range at index 5"},
      {"negative unsigned", [&] { db.query_value<uint64_t>("SELECT -1"); },
       "Integer -1 out of range at index 0"},
      {"no row", [&] { db.query_row<int64_t>("SELECT i FROM t WHERE 0"); }, "Query returned no rows"},
      {"too few parameters", [&] { db.execute("UPDATE t SET i = ?1 WHERE r = ?2", 1); },
       "Wrong number of parameters passed to query. Got 1, needed 2"},
      {"unknown parameter", [&] { db.prepare("SELECT :a").bind(":b", 1); }, "Invalid parameter name: :b"},
      {"execute with rows", [&] { db.execute("SELECT 1"); },
       "Execute returned results - did you mean to call query?"},
      {"two statements", [&] { db.prepare("SELECT 1; SELECT 2"); }, "Multiple statements provided"},
      {"sqlite's own text", [&] { db.prepare("SELECT nope FROM t"); }, "no such column: nope"},
      {"syntax", [&] { db.exec("CREATE TABLE u (a); SELEC 1;"); }, "near \"SELEC\": syntax error"},
  };
  // The cases run in list order on one connection. The syntax case leaves table u behind, which
  // the last check of this test relies on.
  for (const auto& c : cases) EXPECT_EQ(error_of(c.read), c.message) << c.what;

  // Reading the valid columns still works after the failures; a trailing semicolon is not a statement.
  EXPECT_EQ(q.get<double>(0), 5.0);
  // The comment after the semicolon must not count as a second statement either.
  EXPECT_EQ(db.query_value<int>("SELECT 7;  -- done"), 7);
  // The script's first statement stays in effect.
  EXPECT_EQ(db.query_value<int>("SELECT COUNT(*) FROM sqlite_master WHERE name = 'u'"), 1);
}

TEST_F(SqliteTest, TransactionRollsBackOnExceptionAndCommitsOnRequest) {
  Db db = Db::open(path);
  db.exec("CREATE TABLE t (id INTEGER PRIMARY KEY, v TEXT UNIQUE)");
  try {
    // The failed second insert undoes only itself in SQLite and leaves the transaction open. It is
    // the destructor of tx, run while the exception unwinds and before the handler is entered,
    // that removes the first insert too.
    Transaction tx(db);
    db.execute("INSERT INTO t (v) VALUES (?1)", "a");
    db.execute("INSERT INTO t (v) VALUES (?1)", "a");  // UNIQUE fails while stepping
    tx.commit();
    ADD_FAILURE() << "expected a constraint error";
  } catch (const AppError& e) {
    EXPECT_EQ(e.message, "UNIQUE constraint failed: t.v");
  }
  // Both checks are needed: the connection must have left the transaction, and the first "a" must
  // be gone.
  EXPECT_FALSE(db.in_transaction());
  EXPECT_EQ(db.query_value<int64_t>("SELECT COUNT(*) FROM t"), 0);

  {
    // Immediate asks for the write lock at the start instead of at the first write.
    Transaction tx(db, TxBehavior::Immediate);
    EXPECT_TRUE(db.in_transaction());
    db.execute("INSERT INTO t (v) VALUES (?1)", "b");
    tx.commit();
  }
  {
    Transaction tx(db);
    db.execute("INSERT INTO t (v) VALUES (?1)", "c");
    tx.rollback();
  }
  // The rows "a" and "c" were rolled back, so only "b" is left to join.
  EXPECT_EQ(db.query_value<std::string>("SELECT group_concat(v) FROM t"), "b");
  // A second connection sees the committed row.
  Db other = Db::open(path);
  EXPECT_EQ(other.query_value<int64_t>("SELECT COUNT(*) FROM t"), 1);
}

TEST_F(SqliteTest, BusyTimeoutBetweenTwoConnections) {
  Db a = Db::open(path);
  a.exec("CREATE TABLE t (v INTEGER)");
  OpenOptions quick;
  // Keeps the expected failure quick, as the lock is held for the whole attempt and waiting longer
  // could not help.
  quick.busy_timeout = 20ms;
  Db b = Db::open(path, quick);

  // Holds the write lock from here until the releaser thread commits, so both the failing and the
  // waiting connection meet the same lock.
  Transaction hold(a, TxBehavior::Immediate);
  a.execute("INSERT INTO t VALUES (1)");
  try {
    b.execute("INSERT INTO t VALUES (2)");
    ADD_FAILURE() << "expected a busy error";
  } catch (const SqliteError& e) {
    EXPECT_EQ(e.code, "SQLITE_ERROR");
    EXPECT_EQ(e.message, "database is locked");
    EXPECT_TRUE(e.is_busy());
  }
  // A connection that waits long enough gets the lock once the writer commits.
  Db patient = Db::open(path);  // default timeout, 5000 ms
  std::atomic<bool> started{false};
  // Commits on behalf of the main thread, which is blocked in its own write by then. While this
  // thread runs, the main thread leaves both hold and connection a alone.
  std::thread releaser([&] {
    while (!started) std::this_thread::yield();
    std::this_thread::sleep_for(30ms);
    hold.commit();
  });
  // Set just before the write, so the 30 ms delay is counted from about the moment the write
  // begins to wait and not from the start of the thread.
  started = true;
  EXPECT_EQ(patient.execute("INSERT INTO t VALUES (3)"), 1);
  // The join makes sure that commit has returned before hold is destroyed at the end of the test.
  releaser.join();
  // 1 from the holder plus 3 from the patient writer; the refused 2 was never stored.
  EXPECT_EQ(patient.query_value<int64_t>("SELECT SUM(v) FROM t"), 4);
}

TEST_F(SqliteTest, ErrorWhileSteppingThrowsInsteadOfEndingTheRows) {
  Db db = Db::open(path);
  db.exec("CREATE TABLE t (v INTEGER); INSERT INTO t VALUES (1), (-2), (-9223372036854775808), (4);");
  // The rows are computed one at a time in rowid order: 1, then 2, then the smallest 64-bit
  // integer, whose absolute value does not fit. The error therefore comes from the third step,
  // after two good rows.
  Stmt q = db.prepare("SELECT abs(v) FROM t ORDER BY rowid");
  ASSERT_TRUE(q.step());
  ASSERT_TRUE(q.step());
  EXPECT_EQ(error_of([&] { q.step(); }), "integer overflow");
  q.reset();

  // A reader whose table is locked exclusively by another connection fails at step, not silently.
  OpenOptions quick;
  quick.busy_timeout = 10ms;
  Db reader = Db::open(path, quick);
  // Prepared before the exclusive lock is taken, because preparing reads the schema from the file
  // and would itself meet the lock. This way the failure falls on the step.
  Stmt r = reader.prepare("SELECT v FROM t");
  Transaction excl(db, TxBehavior::Exclusive);
  try {
    r.step();
    ADD_FAILURE() << "expected a busy error";
  } catch (const SqliteError& e) {
    EXPECT_TRUE(e.is_busy());
    EXPECT_EQ(e.message, "database is locked");
  }
}

TEST_F(SqliteTest, DamagedFileFailsWithSqliteText) {
  {
    // The inner scope closes the connection, so the file is complete on disk before its bytes are
    // overwritten.
    Db db = Db::open(path);
    db.exec("CREATE TABLE t (v TEXT); INSERT INTO t VALUES ('x');");
  }
  {
    // Opening for both reading and writing keeps the existing content; writing alone would
    // truncate the file. Only the first 100 bytes, the SQLite header, are replaced.
    std::fstream f(path, std::ios::in | std::ios::out | std::ios::binary);
    f.seekp(0);
    f << std::string(100, 'Z');  // breaks the header
  }
  // Opening still succeeds, since SQLite does not look at the header until the first statement
  // needs the file.
  Db db = Db::open(path);
  EXPECT_EQ(error_of([&] { db.query_value<std::string>("SELECT v FROM t"); }), "file is not a database");
}

TEST_F(SqliteTest, OpenModes) {
  OpenOptions ro;
  ro.mode = OpenMode::ReadOnly;
  // Read-only mode does not create a missing file, and the next check confirms that none was left
  // behind.
  EXPECT_EQ(error_of([&] { Db::open(path, ro); }), "unable to open database file");
  EXPECT_FALSE(std::filesystem::exists(path));
  // The default mode creates a file but not its parent directory.
  EXPECT_EQ(error_of([&] { Db::open(tmp.path() / "missing" / "x.db"); }), "unable to open database file");
  // The temporary connection creates the file and closes at the end of this statement, so the
  // read-only open below finds a table.
  Db::open(path).exec("CREATE TABLE t (v)");
  Db r = Db::open(path, ro);
  EXPECT_EQ(error_of([&] { r.exec("INSERT INTO t VALUES (1)"); }), "attempt to write a readonly database");
  // The explicit length of 3 keeps the zero byte in the string. Passed on as a C string, the path
  // would end after "a" and name a different file.
  EXPECT_EQ(error_of([&] { Db::open(std::string("a\0b", 3)); }),
            "nul byte found in provided data at position: 1");

  // Move-only handles: the moved-to connection works, the moved-from one is closed.
  Db moved = std::move(r);
  EXPECT_TRUE(moved.is_open());
  EXPECT_FALSE(r.is_open());  // NOLINT(bugprone-use-after-move)
  EXPECT_EQ(moved.query_value<int64_t>("SELECT COUNT(*) FROM t"), 0);
}

TEST(Utf8Test, ErrorsAndLossyForm) {
  struct Case {
    std::string bytes;
    std::string error;  // empty: valid
  };
  // The reported length covers the bytes that still began a valid character. In E4 B8 z the first
  // two fit and z does not, giving 2; in F4 90 the second byte is already out of range, giving 1.
  // Text that ends inside a character is incomplete instead.
  const std::vector<Case> cases = {
      {"plain", ""},
      {"中文 ✓ \xF0\x9F\x98\x80", ""},
      {"ab\xFF", "invalid utf-8 sequence of 1 bytes from index 2"},
      {"\xC0\x80", "invalid utf-8 sequence of 1 bytes from index 0"},      // overlong
      {"\xED\xA0\x80", "invalid utf-8 sequence of 1 bytes from index 0"},  // surrogate
      {"x\xE4\xB8z", "invalid utf-8 sequence of 2 bytes from index 1"},
      {"\xF0\x9F\x98z", "invalid utf-8 sequence of 3 bytes from index 0"},
      {"\xF4\x90\x80\x80", "invalid utf-8 sequence of 1 bytes from index 0"},  // above U+10FFFF
      {"ok\xE4\xB8", "incomplete utf-8 byte sequence from index 2"},
  };
  for (const auto& c : cases) {
    auto err = corvane::check_utf8(c.bytes);
    EXPECT_EQ(err ? err->to_text() : "", c.error) << c.bytes;
  }
  // Each broken sequence becomes one U+FFFD, so the two bytes of the cut character give a single
  // mark. The literals are split because a hex escape would otherwise take in the following b.
  EXPECT_EQ(corvane::utf8_lossy("a\xFF"
                                "b\xE4\xB8"),
            "a\xEF\xBF\xBD"
            "b\xEF\xBF\xBD");
}

TEST(Utf8Test, TrimsUnicodeWhiteSpaceAtBothEnds) {
  // White space inside the text stays, and text made only of white space becomes empty. Characters
  // of several bytes have to be removed or kept whole at either end.
  const std::vector<std::pair<std::string, std::string>> cases = {
      {"  a b \t\n", "a b"},
      {"ab", "ab"},
      {"", ""},
      {" \r\x0B\x0C ", ""},
      {"\xE3\x80\x80Z\xC2\xA0", "Z"},                // U+3000 and U+00A0
      {"\xC3\xA9Y \xC3\xA9", "\xC3\xA9Y \xC3\xA9"},  // letters beyond ASCII are kept
      {"x\xE2\x80\xA8", "x"},                        // U+2028 after an ASCII letter
      {"\x7Fx\x7F", "\x7Fx\x7F"},                    // DEL is no white space
  };
  for (const auto& [text, trimmed] : cases) EXPECT_EQ(corvane::trim_white_space(text), trimmed) << text;
}
