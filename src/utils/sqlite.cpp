/*
 * Wraps SQLite connections, prepared statements and transactions in owning objects and turns
 * failed calls into SqliteError. A connection prepares a statement, which is bound, stepped and
 * read column by column, then reset for another run or finalized. Reads are strict: the storage
 * class is checked before the value is fetched, so SQLite's silent conversions do not come into
 * play. Connections to database files also share one process-wide lock that a restore takes
 * exclusively, and its state is a single FileLock guarded by its own mutex.
 */
#include "utils/sqlite.hpp"

#include <sqlite3.h>

#include <condition_variable>
#include <cstring>
#include <map>
#include <mutex>
#include <thread>

#include "utils/utf8.hpp"

namespace corvane::sqlite {

namespace {

// SQLite's memory statistics take one process-wide mutex on every allocation; with connections
// opened on many threads at once (the local API answers each request on a connection of its own) that
// mutex is where they queue. Nothing here reads the statistics. This has to happen before SQLite
// initialises, so it runs when the program loads.
const bool kMemoryStatisticsOff = [] {
  sqlite3_config(SQLITE_CONFIG_MEMSTATUS, 0);
  return true;
}();

// The connection's message is the more specific one; the generic text for rc serves when there is
// no connection or its message is empty.
std::string message_of(sqlite3* db, int rc) {
  if (db) {
    const char* m = sqlite3_errmsg(db);
    if (m && *m) return m;
  }
  return sqlite3_errstr(rc);
}

// Prefers the connection's extended code, but falls back to rc when the connection has recorded no
// error, so that an exception does not carry SQLITE_OK from a failed call.
[[noreturn]] void throw_db(sqlite3* db, int rc) {
  int code = db ? sqlite3_extended_errcode(db) : rc;
  if (code == SQLITE_OK) code = rc;
  throw SqliteError(message_of(db, rc), code);
}

// Folds only A to Z, independent of the locale: 'A' (65) + 32 gives 'a' (97). Bytes of 128 and
// above must match exactly, so accented letters stay case-sensitive.
bool ascii_iequals(std::string_view a, std::string_view b) {
  if (a.size() != b.size()) return false;
  for (std::size_t i = 0; i < a.size(); ++i) {
    unsigned char x = static_cast<unsigned char>(a[i]), y = static_cast<unsigned char>(b[i]);
    if (x >= 'A' && x <= 'Z') x = static_cast<unsigned char>(x + 32);
    if (y >= 'A' && y <= 'Z') y = static_cast<unsigned char>(y + 32);
    if (x != y) return false;
  }
  return true;
}

// SQLite reads names and SQL as C strings and would stop at the first NUL, quietly using a
// shortened text. Here "ab\0c" is refused with position 2 instead.
std::string no_nul(std::string_view s) {
  if (auto pos = s.find('\0'); pos != std::string_view::npos)
    throw SqliteError("nul byte found in provided data at position: " + std::to_string(pos), 0);
  return std::string(s);
}

}  // namespace

bool SqliteError::is_busy() const {
  // The low byte of an extended code is the primary one: SQLITE_BUSY_SNAPSHOT is 517, and 517 &
  // 0xff is 5, SQLITE_BUSY.
  int primary = result_code & 0xff;
  return primary == SQLITE_BUSY || primary == SQLITE_LOCKED;
}

std::string_view column_type_name(ColumnType t) {
  switch (t) {
    case ColumnType::Null:
      return "Null";
    case ColumnType::Integer:
      return "Integer";
    case ColumnType::Real:
      return "Real";
    case ColumnType::Text:
      return "Text";
    case ColumnType::Blob:
      return "Blob";
  }
  return "Null";
}

// ---- Stmt

Stmt::~Stmt() {
  if (stmt_) sqlite3_finalize(stmt_);
}

Stmt::Stmt(Stmt&& o) noexcept : stmt_(std::exchange(o.stmt_, nullptr)) {}

Stmt& Stmt::operator=(Stmt&& o) noexcept {
  // Without this check a self-move would finalize the statement and then keep the dead handle.
  if (this != &o) {
    if (stmt_) sqlite3_finalize(stmt_);
    stmt_ = std::exchange(o.stmt_, nullptr);
  }
  return *this;
}

// The connection is looked up from the statement, so a Stmt needs no pointer to its Db. An empty
// Stmt has no connection and gets the generic text for rc.
void Stmt::throw_rc(int rc) const {
  throw_db(stmt_ ? sqlite3_db_handle(stmt_) : nullptr, rc);
}

Stmt& Stmt::bind_null(int index) {
  // An empty Stmt has no parameters, so any index is out of range; the other bind methods treat it
  // the same way.
  int rc = stmt_ ? sqlite3_bind_null(stmt_, index) : SQLITE_RANGE;
  if (rc != SQLITE_OK) throw_rc(rc);
  return *this;
}

Stmt& Stmt::bind_int64(int index, int64_t value) {
  int rc = stmt_ ? sqlite3_bind_int64(stmt_, index, value) : SQLITE_RANGE;
  if (rc != SQLITE_OK) throw_rc(rc);
  return *this;
}

Stmt& Stmt::bind_double(int index, double value) {
  int rc = stmt_ ? sqlite3_bind_double(stmt_, index, value) : SQLITE_RANGE;
  if (rc != SQLITE_OK) throw_rc(rc);
  return *this;
}

Stmt& Stmt::bind_text(int index, std::string_view value) {
  // A null pointer would bind NULL; an empty text must stay an empty text.
  const char* data = value.data() ? value.data() : "";
  // SQLITE_TRANSIENT makes SQLite copy the bytes before the call returns, so the caller's buffer
  // may go away before the statement runs.
  int rc = stmt_ ? sqlite3_bind_text64(stmt_, index, data, value.size(), SQLITE_TRANSIENT, SQLITE_UTF8)
                 : SQLITE_RANGE;
  if (rc != SQLITE_OK) throw_rc(rc);
  return *this;
}

Stmt& Stmt::bind_blob(int index, const void* data, std::size_t size) {
  int rc;
  if (!stmt_)
    rc = SQLITE_RANGE;
  else if (size == 0)
    rc = sqlite3_bind_zeroblob(stmt_, index, 0);  // an empty blob, not NULL
  else
    rc = sqlite3_bind_blob64(stmt_, index, data, size, SQLITE_TRANSIENT);
  if (rc != SQLITE_OK) throw_rc(rc);
  return *this;
}

int Stmt::parameter_count() const {
  return stmt_ ? sqlite3_bind_parameter_count(stmt_) : 0;
}

// SQLite answers 0 for an unknown name, as real indexes start at 1. A name with a NUL inside
// counts as unknown, since c_str() would otherwise match its shorter beginning.
int Stmt::parameter_index(std::string_view name) const {
  std::string n(name);
  int idx = stmt_ && n.find('\0') == std::string::npos ? sqlite3_bind_parameter_index(stmt_, n.c_str()) : 0;
  if (idx == 0) throw SqliteError("Invalid parameter name: " + n, 0);
  return idx;
}

Stmt& Stmt::clear_bindings() {
  if (stmt_) sqlite3_clear_bindings(stmt_);
  return *this;
}

bool Stmt::step() {
  if (!stmt_) return false;
  int rc = sqlite3_step(stmt_);
  if (rc == SQLITE_ROW) return true;
  if (rc == SQLITE_DONE) return false;
  throw_rc(rc);
}

void Stmt::reset() noexcept {
  if (stmt_) sqlite3_reset(stmt_);
}

int64_t Stmt::execute() {
  // Resets on the way out, also when step() throws, so the statement can be bound and run again
  // and does not stay active holding its locks.
  struct Reset {
    Stmt* s;
    ~Reset() { s->reset(); }
  } guard{this};
  if (step()) throw SqliteError("Execute returned results - did you mean to call query?", 0);
  return stmt_ ? sqlite3_changes64(sqlite3_db_handle(stmt_)) : 0;
}

int Stmt::column_count() const {
  return stmt_ ? sqlite3_column_count(stmt_) : 0;
}

// SQLite leaves out-of-range columns undefined, so the check comes before the column calls. With 3
// columns, 0 to 2 pass; an empty Stmt has 0 columns, so the check also keeps a null handle away
// from those calls.
void Stmt::check_column(int col) const {
  if (col < 0 || col >= column_count()) throw SqliteError("Invalid column index: " + std::to_string(col), 0);
}

std::string Stmt::column_name(int col) const {
  check_column(col);
  const char* n = sqlite3_column_name(stmt_, col);
  return n ? n : "";
}

// When several columns share a name, as in a join, the leftmost one wins.
int Stmt::column_index(std::string_view name) const {
  const int n = column_count();
  for (int i = 0; i < n; ++i) {
    const char* c = sqlite3_column_name(stmt_, i);
    if (c && ascii_iequals(c, name)) return i;
  }
  throw SqliteError("Invalid column name: " + std::string(name), 0);
}

ColumnType Stmt::column_type(int col) const {
  check_column(col);
  switch (sqlite3_column_type(stmt_, col)) {
    case SQLITE_INTEGER:
      return ColumnType::Integer;
    case SQLITE_FLOAT:
      return ColumnType::Real;
    case SQLITE_TEXT:
      return ColumnType::Text;
    case SQLITE_BLOB:
      return ColumnType::Blob;
    default:
      return ColumnType::Null;
  }
}

void Stmt::throw_type(int col) const {
  throw SqliteError("Invalid column type " + std::string(column_type_name(column_type(col))) +
                        " at index: " + std::to_string(col) + ", name: " + column_name(col),
                    0);
}

void Stmt::throw_out_of_range(int col, int64_t value) {
  throw SqliteError("Integer " + std::to_string(value) + " out of range at index " + std::to_string(col), 0);
}

// Rejects anything but INTEGER, where SQLite itself would turn the text '12' into 12 or cut 3.7 to
// 3.
int64_t Stmt::read_int64(int col) const {
  if (column_type(col) != ColumnType::Integer) throw_type(col);
  return sqlite3_column_int64(stmt_, col);
}

double Stmt::read_double(int col) const {
  switch (column_type(col)) {
    case ColumnType::Real:
      return sqlite3_column_double(stmt_, col);
    case ColumnType::Integer:
      // Integers beyond 2^53 may lose precision: 9007199254740993 becomes 9007199254740992.
      return static_cast<double>(sqlite3_column_int64(stmt_, col));
    default:
      throw_type(col);
  }
}

std::string Stmt::read_text(int col) const {
  if (column_type(col) != ColumnType::Text) throw_type(col);
  // Text is fetched before its byte count, so the count refers to the UTF-8 form. The pointer
  // belongs to the statement and dies with the next step or reset, hence the copy at the end.
  // Using the count rather than a terminator keeps NULs inside the text.
  const auto* p = reinterpret_cast<const char*>(sqlite3_column_text(stmt_, col));
  std::string_view bytes(p ? p : "", static_cast<std::size_t>(sqlite3_column_bytes(stmt_, col)));
  if (auto err = check_utf8(bytes))
    throw SqliteError(
        "Conversion error from type Text at index: " + std::to_string(col) + ", " + err->to_text(), 0);
  return std::string(bytes);
}

std::vector<uint8_t> Stmt::read_blob(int col) const {
  if (column_type(col) != ColumnType::Blob) throw_type(col);
  const auto* p = static_cast<const uint8_t*>(sqlite3_column_blob(stmt_, col));
  auto n = static_cast<std::size_t>(sqlite3_column_bytes(stmt_, col));
  // SQLite returns a null pointer for a blob of zero length, which becomes an empty vector.
  return p ? std::vector<uint8_t>(p, p + n) : std::vector<uint8_t>();
}

std::string Stmt::sql() const {
  const char* s = stmt_ ? sqlite3_sql(stmt_) : nullptr;
  return s ? s : "";
}

// ---- Db

namespace {

// Shared holds counted per thread, so that a thread holding one connection opens a second without
// waiting behind a restore that waits for the first.
struct FileLock {
  std::mutex mu;
  std::condition_variable cv;
  std::map<std::thread::id, int> holds;
  // The sum of all counts in holds; a restore may start only at 0.
  int total = 0;
  bool exclusive = false;
  // Restores now waiting. While it is above 0, threads without a hold may not take one, or a
  // steady flow of new connections could keep a restore out for good.
  int waiting = 0;
};

FileLock& file_lock() {
  static FileLock lock;
  return lock;
}

std::shared_ptr<void> hold_files_shared() {
  FileLock& l = file_lock();
  std::thread::id me = std::this_thread::get_id();
  std::unique_lock lock(l.mu);
  auto it = l.holds.find(me);
  // If thread A holds one connection while a restore waits, A's second open passes at once (count
  // 2), while thread B, holding none, sleeps until the restore ends or gives up. The thread that
  // has the restore handle is not exempt: it must release the handle before opening a database
  // file, or it waits for itself.
  if (it == l.holds.end() || it->second == 0) l.cv.wait(lock, [&] { return !l.exclusive && l.waiting == 0; });
  ++l.holds[me];
  ++l.total;
  // The pointer refers to the static lock, so the deleter only gives back the hold. It captures
  // the opener's thread id because a Db may be moved and closed on another thread, and the count
  // must drop where it was raised.
  return std::shared_ptr<void>(static_cast<void*>(&l), [me](void* p) {
    auto* fl = static_cast<FileLock*>(p);
    {
      std::lock_guard g(fl->mu);
      // Entries at 0 are erased so the map does not grow with threads that have ended.
      if (--fl->holds[me] == 0) fl->holds.erase(me);
      --fl->total;
    }
    fl->cv.notify_all();
  });
}

}  // namespace

Db Db::open(const std::filesystem::path& path, const OpenOptions& options) {
  std::string name = no_nul(path.native());
  int flags = SQLITE_OPEN_NOMUTEX;
  switch (options.mode) {
    case OpenMode::ReadWriteCreate:
      flags |= SQLITE_OPEN_READWRITE | SQLITE_OPEN_CREATE;
      break;
    case OpenMode::ReadWrite:
      flags |= SQLITE_OPEN_READWRITE;
      break;
    case OpenMode::ReadOnly:
      flags |= SQLITE_OPEN_READONLY;
      break;
  }
  if (options.uri) flags |= SQLITE_OPEN_URI;
  // Databases in files wait while a restore replaces files, and keep it waiting while they are open.
  std::shared_ptr<void> hold;
  // Taken before SQLite touches the file, so an open cannot land in the middle of a restore. Only
  // these spellings are exempt; another in-memory URI, such as "file:x?mode=memory", takes the
  // hold too.
  if (!name.empty() && name != ":memory:" && !name.starts_with("file::memory:")) hold = hold_files_shared();
  sqlite3* db = nullptr;
  int rc = sqlite3_open_v2(name.c_str(), &db, flags, nullptr);
  if (rc != SQLITE_OK) {
    // A failed open usually still yields a handle, which must be closed. Message and code are read
    // first because they live in it.
    std::string msg = message_of(db, rc);
    int code = db ? sqlite3_extended_errcode(db) : rc;
    sqlite3_close(db);
    throw SqliteError(std::move(msg), code);
  }
  sqlite3_extended_result_codes(db, 1);
  // From here the Db owns the handle, so a throw from set_busy_timeout closes it and releases the
  // hold.
  Db out(db);
  out.file_hold_ = std::move(hold);
  out.set_busy_timeout(options.busy_timeout);
  return out;
}

Db Db::open_in_memory() {
  OpenOptions o;
  o.uri = false;
  return open(":memory:", o);
}

Db::~Db() {
  // With statements still alive, sqlite3_close_v2 puts off the real close until the last is
  // finalized, yet file_hold_ is released right after this body. A leftover statement would thus
  // keep the file open without a hold.
  if (db_) sqlite3_close_v2(db_);
}

Db::Db(Db&& o) noexcept : db_(std::exchange(o.db_, nullptr)), file_hold_(std::move(o.file_hold_)) {}

Db& Db::operator=(Db&& o) noexcept {
  if (this != &o) {
    // The old connection is closed before its hold is replaced, so the hold covers it to the end.
    if (db_) sqlite3_close_v2(db_);
    db_ = std::exchange(o.db_, nullptr);
    file_hold_ = std::move(o.file_hold_);
  }
  return *this;
}

// Waits until no hold is left, the caller's own included, so the calling thread must close its
// database files first or it runs into the time limit. A second restore waits here for the first.
std::shared_ptr<void> lock_files_for_restore() {
  FileLock& l = file_lock();
  std::unique_lock lock(l.mu);
  ++l.waiting;
  bool got = l.cv.wait_for(lock, std::chrono::minutes(1), [&] { return !l.exclusive && l.total == 0; });
  --l.waiting;
  if (!got) {
    // Openers may be asleep only because waiting was above 0; without this wake-up they could
    // sleep on after the restore has given up.
    l.cv.notify_all();
    throw AppError("IO_ERROR", "databases of the app data folder stay in use");
  }
  l.exclusive = true;
  return std::shared_ptr<void>(static_cast<void*>(&l), [](void* p) {
    auto* fl = static_cast<FileLock*>(p);
    {
      std::lock_guard g(fl->mu);
      fl->exclusive = false;
    }
    fl->cv.notify_all();
  });
}

void Db::exec(std::string_view sql) {
  if (!db_) throw SqliteError(sqlite3_errstr(SQLITE_MISUSE), SQLITE_MISUSE);
  std::string text = no_nul(sql);
  char* err = nullptr;
  int rc = sqlite3_exec(db_, text.c_str(), nullptr, nullptr, &err);
  if (rc != SQLITE_OK) {
    // The message is copied before sqlite3_free releases it, and the code is read before another
    // call on the connection can change it.
    std::string msg = err && *err ? err : message_of(db_, rc);
    sqlite3_free(err);
    int code = sqlite3_extended_errcode(db_);
    throw SqliteError(std::move(msg), code != SQLITE_OK ? code : rc);
  }
}

Stmt Db::prepare(std::string_view sql) {
  if (!db_) throw SqliteError(sqlite3_errstr(SQLITE_MISUSE), SQLITE_MISUSE);
  std::string text = no_nul(sql);
  sqlite3_stmt* raw = nullptr;
  const char* tail = nullptr;
  int rc = sqlite3_prepare_v2(db_, text.c_str(), static_cast<int>(text.size()), &raw, &tail);
  if (rc != SQLITE_OK) {
    sqlite3_finalize(raw);
    throw_db(db_, rc);
  }
  // SQL holding only blanks or comments compiles to no statement, so the Stmt is empty: step()
  // returns false and execute() yields 0.
  Stmt st(raw);
  // Only blanks, comments and semicolons may follow the one statement.
  if (tail && *tail) {
    sqlite3_stmt* extra = nullptr;
    const char* rest = tail;
    // Compiles the rest without running it. For "SELECT 1; -- done" the rest gives no statement
    // and the loop ends; for "SELECT 1; SELECT 2" it gives one and the call throws. The tail
    // points into text, which must therefore live until the loop is done.
    while (rest && *rest) {
      const char* next = nullptr;
      rc = sqlite3_prepare_v2(db_, rest, -1, &extra, &next);
      if (rc != SQLITE_OK) {
        sqlite3_finalize(extra);
        throw_db(db_, rc);
      }
      if (extra) {
        sqlite3_finalize(extra);
        throw SqliteError("Multiple statements provided", 0);
      }
      if (next == rest) break;
      rest = next;
    }
  }
  return st;
}

int64_t Db::last_insert_rowid() const {
  return db_ ? sqlite3_last_insert_rowid(db_) : 0;
}

int64_t Db::changes() const {
  return db_ ? sqlite3_changes64(db_) : 0;
}

void Db::set_busy_timeout(std::chrono::milliseconds timeout) {
  if (!db_) return;
  auto ms = timeout.count();
  // SQLite takes an int of milliseconds, so the value is clamped: 3000000000 becomes 2147483647.
  // Negative values become 0, which fails at once on a lock instead of waiting.
  if (ms < 0) ms = 0;
  if (ms > std::numeric_limits<int>::max()) ms = std::numeric_limits<int>::max();
  int rc = sqlite3_busy_timeout(db_, static_cast<int>(ms));
  if (rc != SQLITE_OK) throw_db(db_, rc);
}

bool Db::in_transaction() const {
  return db_ && sqlite3_get_autocommit(db_) == 0;
}

// ---- Transaction

Transaction::Transaction(Db& db, TxBehavior behavior) : db_(&db) {
  switch (behavior) {
    case TxBehavior::Deferred:
      db.exec("BEGIN DEFERRED");
      break;
    case TxBehavior::Immediate:
      db.exec("BEGIN IMMEDIATE");
      break;
    case TxBehavior::Exclusive:
      db.exec("BEGIN EXCLUSIVE");
      break;
  }
}

Transaction::~Transaction() {
  // Calls SQLite directly and ignores the result, because Db::exec may throw and a destructor must
  // not.
  if (finished_) return;
  // A failed statement may already have ended the transaction; ROLLBACK only while inside it.
  if (db_->in_transaction()) sqlite3_exec(db_->handle(), "ROLLBACK", nullptr, nullptr, nullptr);
}

void Transaction::commit() {
  if (finished_) return;
  db_->exec("COMMIT");
  // Set only after COMMIT succeeds. If it fails, for instance on a busy lock, the caller can try
  // again, or the destructor rolls back.
  finished_ = true;
}

void Transaction::rollback() {
  if (finished_) return;
  // Set first, unlike in commit(), so a ROLLBACK that throws is not repeated by the destructor; a
  // later commit() then does nothing.
  finished_ = true;
  if (db_->in_transaction()) db_->exec("ROLLBACK");
}

}  // namespace corvane::sqlite
