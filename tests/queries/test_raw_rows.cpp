// Reading a mirror table's `raw` texts in batches: in rowid ranges on connections of their own, by one
// connection, and when another connection is writing, always the texts load_raw_rows gives, in its
// order.

#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <mutex>
#include <numeric>
#include <random>
#include <span>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

#include "services/queries/local_data_service.hpp"
#include "services/queries/raw_rows.hpp"
#include "support/test_support.hpp"
#include "utils/sqlite.hpp"

namespace corvane {
namespace {

class RawRowsRead : public ::testing::Test {
 protected:
  support::TempDir dir;
  std::string path = (dir.path() / "mirror.db").string();
  sqlite::Db db = sqlite::Db::open(path);

  // `n` rows inserted in shuffled rowid order with every seventh removed again (gaps), among them
  // values the readers pass over: NULL, numbers, blobs and text that is not UTF-8.
  void fill(int n) {
    db.exec("CREATE TABLE t (raw)");
    std::vector<int> ids(n);
    std::iota(ids.begin(), ids.end(), 1);
    std::shuffle(ids.begin(), ids.end(), std::mt19937(7));
    db.exec("BEGIN");
    auto st = db.prepare("INSERT INTO t (rowid, raw) VALUES (?1, ?2)");
    for (int id : ids) {
      st.reset();
      st.bind_int64(1, id * 3);
      switch (id % 97) {
        case 0:
          st.bind_null(2);
          break;
        case 1:
          st.bind_int64(2, id);
          break;
        case 2:
          st.bind_blob(2, "{}", 2);
          break;
        case 3:
          st.bind_text(2, "{\"bad\":\"\xff\"}");
          break;
        default:
          st.bind_text(2, "{\"n\":" + std::to_string(id) + ",\"pad\":\"" + std::string(id % 50, 'x') + "\"}");
      }
      st.execute();
    }
    db.exec("DELETE FROM t WHERE rowid % 7 = 0");
    // The least and the greatest rowid there can be.
    db.exec(
        "INSERT INTO t (rowid, raw) VALUES (-9223372036854775808, '{\"least\":1}'), "
        "(9223372036854775807, '{\"greatest\":1}')");
    db.exec("COMMIT");
  }

  // The texts as the batches give them, in index order.
  std::vector<std::string> read(unsigned ranges) {
    std::mutex mu;
    std::vector<std::pair<std::size_t, std::vector<std::string>>> parts;
    detail::run_raw_batches(
        db, "t",
        [&](std::size_t index, detail::RawBatch& batch) {
          std::vector<std::string> texts;
          for (const auto& [off, len] : batch.spans) texts.emplace_back(batch.bytes.substr(off, len));
          std::lock_guard lock(mu);
          parts.emplace_back(index, std::move(texts));
        },
        ranges);
    std::sort(parts.begin(), parts.end(), [](const auto& a, const auto& b) { return a.first < b.first; });
    std::vector<std::string> out;
    for (auto& [index, texts] : parts) out.insert(out.end(), texts.begin(), texts.end());
    return out;
  }
};

TEST_F(RawRowsRead, EveryWayGivesTheTableInOrder) {
  fill(30'000);
  const std::vector<std::string> expected = load_raw_rows(db, "t");
  ASSERT_GT(expected.size(), 20'000u);
  for (unsigned ranges : {0u, 1u, 2u, 3u, 7u}) EXPECT_EQ(read(ranges), expected) << ranges << " ranges";

  // Inside a transaction of the caller's connection, and while another connection writes (its write
  // lock held), the table is read by the caller's connection alone: the same texts.
  {
    sqlite::Transaction tx(db);
    EXPECT_EQ(read(4), expected);
  }
  sqlite::Db writer = sqlite::Db::open(path);
  writer.exec("BEGIN IMMEDIATE");
  writer.exec("INSERT INTO t (rowid, raw) VALUES (5, '{\"later\":1}')");
  EXPECT_EQ(read(4), expected);
  writer.exec("COMMIT");
  const std::vector<std::string> after = read(4);
  EXPECT_EQ(after.size(), expected.size() + 1);
  EXPECT_EQ(after, load_raw_rows(db, "t"));

  // Batches are worked on together: what `work` returns comes back in table order.
  const auto counts = map_raw_batches<std::size_t>(
      db, "t", [](std::span<const std::string_view> texts) { return texts.size(); });
  EXPECT_EQ(std::accumulate(counts.begin(), counts.end(), std::size_t{0}), expected.size() + 1);
}

// While another connection keeps rewriting every row, each read still sees one state of the table:
// the ranges' readers take their snapshot together (in a rollback journal), or the table is read by one
// statement (in WAL mode, where each connection reads a snapshot of its own).
TEST_F(RawRowsRead, RangesShareOneStateOfTheFile) {
  db.exec("CREATE TABLE t (raw); BEGIN");
  for (int i = 0; i < 20'000; ++i) db.exec("INSERT INTO t (raw) VALUES ('{\"v\":0}')");
  db.exec("COMMIT");
  for (const char* mode : {"delete", "wal"}) {
    SCOPED_TRACE(mode);
    db.exec(std::string("PRAGMA journal_mode = ") + mode);
    std::atomic<int> versions = 0;
    // Stopped and joined when the case ends, also by a failed assertion.
    std::jthread writer([&](std::stop_token stop) {
      sqlite::Db w = sqlite::Db::open(path);
      for (int v = 1; !stop.stop_requested(); ++v) {
        w.execute("UPDATE t SET raw = ?1", "{\"v\":" + std::to_string(v) + "}");
        ++versions;
      }
    });
    int reads = 0;
    while (reads < 20 || (versions < 20 && reads < 2'000)) {
      const std::vector<std::string> texts = read(5);
      ASSERT_EQ(texts.size(), 20'000u);
      ASSERT_EQ(std::count(texts.begin(), texts.end(), texts.front()), 20'000) << "a read saw two states";
      ++reads;
    }
  }
}

TEST_F(RawRowsRead, EmptyTablesMissingTablesAndTheEndsOfTheRowidRange) {
  db.exec("CREATE TABLE t (raw)");
  for (unsigned ranges : {0u, 3u}) EXPECT_TRUE(read(ranges).empty());
  db.exec(
      "INSERT INTO t (rowid, raw) VALUES (-9223372036854775808, 'least'), (-1, 'a'), (0, 'b'), (1, 'c'), "
      "(9223372036854775807, 'greatest')");
  for (unsigned ranges : {1u, 2u, 3u, 5u})
    EXPECT_EQ(read(ranges), (std::vector<std::string>{"least", "a", "b", "c", "greatest"})) << ranges;
  // A table without rowids is read by one statement.
  db.exec(
      "CREATE TABLE w (k TEXT PRIMARY KEY, raw) WITHOUT ROWID; INSERT INTO w VALUES ('b', 'x'), ('a', 'y')");
  std::vector<std::string> texts;
  detail::run_raw_batches(
      db, "w",
      [&](std::size_t, detail::RawBatch& batch) {
        for (const auto& [off, len] : batch.spans) texts.push_back(batch.bytes.substr(off, len));
      },
      3);
  EXPECT_EQ(texts, (std::vector<std::string>{"y", "x"}));
  EXPECT_THROW(detail::run_raw_batches(
                   db, "missing", [](std::size_t, detail::RawBatch&) {}, 3),
               sqlite::SqliteError);
}

}  // namespace
}  // namespace corvane
