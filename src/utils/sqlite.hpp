#pragma once
// A thin RAII layer over the SQLite C API. Every failure is thrown as an AppError with the code
// "SQLITE_ERROR" (a SqliteError, which also carries SQLite's result code): SQLite's own message for
// a failed call, or this layer's text for a row read that does not fit:
//   "Query returned no rows"
//   "Invalid column index: {i}"
//   "Invalid column name: {name}"
//   "Invalid column type {Null|Integer|Real|Text|Blob} at index: {i}, name: {name}"
//   "Conversion error from type Text at index: {i}, {utf-8 error}"
//   "Integer {value} out of range at index {i}"
//   "Invalid parameter name: {name}"
//   "Wrong number of parameters passed to query. Got {n}, needed {m}"
//   "Execute returned results - did you mean to call query?"
//   "Multiple statements provided"
//
// A connection and its statements belong to one thread at a time (connections are opened without
// SQLite's per-connection mutex); statements must not outlive their connection.

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <filesystem>
#include <limits>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <tuple>
#include <type_traits>
#include <utility>
#include <vector>

#include "utils/error.hpp"

struct sqlite3;
struct sqlite3_stmt;

namespace corvane::sqlite {

// An AppError {"SQLITE_ERROR", text} that also keeps SQLite's extended result code (0 for the
// errors of this layer, such as a column of an unexpected type).
struct SqliteError : AppError {
  int result_code = 0;
  SqliteError(std::string text, int rc) : AppError(sqlite_error(std::move(text))), result_code(rc) {}
  // SQLITE_BUSY or SQLITE_LOCKED (any extended form).
  bool is_busy() const;
};

enum class ColumnType { Null, Integer, Real, Text, Blob };
// "Null", "Integer", "Real", "Text", "Blob".
std::string_view column_type_name(ColumnType t);

enum class OpenMode {
  ReadWriteCreate,  // read-write, the file is created when missing
  ReadWrite,        // read-write, the file must exist
  ReadOnly,
};

struct OpenOptions {
  OpenMode mode = OpenMode::ReadWriteCreate;
  bool uri = true;  // "file:" URI names allowed
  // How long a statement waits for a lock held by another connection before it fails.
  std::chrono::milliseconds busy_timeout{5000};
};

class Db;

class Stmt {
 public:
  Stmt() = default;
  ~Stmt();
  Stmt(Stmt&& o) noexcept;
  Stmt& operator=(Stmt&& o) noexcept;
  Stmt(const Stmt&) = delete;
  Stmt& operator=(const Stmt&) = delete;

  // ---- parameters (1-based indexes as in SQL "?1"; names with their prefix, e.g. ":id")
  Stmt& bind_null(int index);
  Stmt& bind_int64(int index, int64_t value);
  Stmt& bind_double(int index, double value);
  Stmt& bind_text(int index, std::string_view value);
  Stmt& bind_blob(int index, const void* data, std::size_t size);

  // Accepts nullptr/std::nullopt (NULL), bool (0/1), any integer, float/double, anything that converts
  // to std::string_view (text), std::vector<uint8_t> or std::span<const uint8_t> (blob) and
  // std::optional of these (NULL when empty).
  template <class T>
  Stmt& bind(int index, const T& value);
  template <class T>
  Stmt& bind(std::string_view name, const T& value) {
    return bind(parameter_index(name), value);
  }
  // Binds ?1..?n in order; fails when the statement does not take exactly that many parameters.
  template <class... P>
  Stmt& bind_all(const P&... params);

  int parameter_count() const;
  // The 1-based index of a named parameter; "Invalid parameter name: {name}" when there is none.
  int parameter_index(std::string_view name) const;
  Stmt& clear_bindings();

  // ---- execution
  // true: a row is ready to be read; false: the statement has finished. Every other outcome (a lock
  // not obtained within the busy timeout, a damaged file, a constraint) throws.
  bool step();
  // Back to the start; the bindings stay.
  void reset() noexcept;
  // Runs a statement that returns no rows and resets it; yields the number of rows changed.
  int64_t execute();
  // The first row's columns (then the statement is reset); "Query returned no rows" when there is none.
  template <class... T>
  std::tuple<T...> query_row();
  template <class T>
  std::optional<T> query_optional();  // column 0 of the first row, nothing when there is no row

  // ---- the current row
  int column_count() const;
  std::string column_name(int col) const;
  // Case-insensitive (ASCII) match; "Invalid column name: {name}" when there is none.
  int column_index(std::string_view name) const;
  ColumnType column_type(int col) const;  // the current row's storage class
  bool is_null(int col) const { return column_type(col) == ColumnType::Null; }

  // int64_t and other integers (INTEGER only; range-checked), bool (INTEGER, non-zero is true),
  // double (REAL, or INTEGER converted), std::string (TEXT holding valid UTF-8), std::vector<uint8_t>
  // (BLOB), std::optional<T> (NULL gives nothing). Anything else throws the column-type error.
  template <class T>
  T get(int col) const;
  template <class T>
  T get(std::string_view name) const {
    return get<T>(column_index(name));
  }
  // All columns of the current row from column 0 on.
  template <class... T>
  std::tuple<T...> row() const {
    return row_impl<T...>(std::index_sequence_for<T...>{});
  }

  std::string sql() const;
  sqlite3_stmt* handle() const { return stmt_; }

 private:
  friend class Db;
  explicit Stmt(sqlite3_stmt* s) : stmt_(s) {}
  void check_column(int col) const;
  [[noreturn]] void throw_rc(int rc) const;
  [[noreturn]] void throw_type(int col) const;
  [[noreturn]] static void throw_out_of_range(int col, int64_t value);
  int64_t read_int64(int col) const;
  double read_double(int col) const;
  std::string read_text(int col) const;
  std::vector<uint8_t> read_blob(int col) const;
  template <class... T, std::size_t... I>
  std::tuple<T...> row_impl(std::index_sequence<I...>) const {
    return std::tuple<T...>(get<T>(static_cast<int>(I))...);
  }

  sqlite3_stmt* stmt_ = nullptr;
};

class Db {
 public:
  // Opens (and by default creates) the database file with the busy timeout of `options`.
  static Db open(const std::filesystem::path& path, const OpenOptions& options = {});
  // A private in-memory database.
  static Db open_in_memory();

  Db() = default;
  ~Db();
  Db(Db&& o) noexcept;
  Db& operator=(Db&& o) noexcept;
  Db(const Db&) = delete;
  Db& operator=(const Db&) = delete;

  bool is_open() const { return db_ != nullptr; }

  // Runs a script of any number of statements; rows are discarded. Statements before a failing one
  // stay in effect.
  void exec(std::string_view sql);
  // Prepares exactly one statement ("Multiple statements provided" when more follow).
  Stmt prepare(std::string_view sql);
  // prepare + bind_all + execute.
  template <class... P>
  int64_t execute(std::string_view sql, const P&... params) {
    Stmt st = prepare(sql);
    st.bind_all(params...);
    return st.execute();
  }
  // The first row of `sql` read as T...; "Query returned no rows" when there is none.
  template <class... T, class... P>
  std::tuple<T...> query_row(std::string_view sql, const P&... params) {
    Stmt st = prepare(sql);
    st.bind_all(params...);
    return st.query_row<T...>();
  }
  // Column 0 of the first row; "Query returned no rows" when there is none.
  template <class T, class... P>
  T query_value(std::string_view sql, const P&... params) {
    return std::get<0>(query_row<T>(sql, params...));
  }
  // Column 0 of the first row, or nothing when there is no row.
  template <class T, class... P>
  std::optional<T> query_optional(std::string_view sql, const P&... params) {
    Stmt st = prepare(sql);
    st.bind_all(params...);
    return st.query_optional<T>();
  }

  int64_t last_insert_rowid() const;
  // Rows changed by the most recent INSERT, UPDATE or DELETE.
  int64_t changes() const;
  void set_busy_timeout(std::chrono::milliseconds timeout);
  // Inside an open transaction (not in autocommit mode).
  bool in_transaction() const;
  sqlite3* handle() const { return db_; }

 private:
  explicit Db(sqlite3* db) : db_(db) {}
  sqlite3* db_ = nullptr;
  std::shared_ptr<void> file_hold_;  // the shared hold of lock_files_for_restore (file databases)
};

// A restore replaces database files while other threads may keep connections: every Db open on a file
// holds a process-wide lock shared (a thread that already holds it never waits for it again), and a
// restore takes it exclusively, after the open connections have ended, while it puts files in place.
// The handle releases it. IO_ERROR when connections stay open for a minute.
std::shared_ptr<void> lock_files_for_restore();

enum class TxBehavior { Deferred, Immediate, Exclusive };

// BEGIN on construction ("BEGIN DEFERRED", "BEGIN IMMEDIATE" or "BEGIN EXCLUSIVE"); COMMIT on commit();
// ROLLBACK on rollback() or in the destructor when the connection is still inside the transaction.
class Transaction {
 public:
  explicit Transaction(Db& db, TxBehavior behavior = TxBehavior::Deferred);
  ~Transaction();
  Transaction(const Transaction&) = delete;
  Transaction& operator=(const Transaction&) = delete;

  void commit();
  void rollback();
  bool finished() const { return finished_; }

 private:
  Db* db_;
  bool finished_ = false;
};

// ---------------------------------------------------------------------------------------------------
// Template definitions

namespace detail {
template <class T>
struct is_optional : std::false_type {};
template <class T>
struct is_optional<std::optional<T>> : std::true_type {};
template <class>
inline constexpr bool always_false = false;
}  // namespace detail

template <class T>
Stmt& Stmt::bind(int index, const T& value) {
  if constexpr (detail::is_optional<T>::value) {
    if (!value) return bind_null(index);
    return bind(index, *value);
  } else if constexpr (std::is_same_v<T, std::nullptr_t> || std::is_same_v<T, std::nullopt_t>) {
    return bind_null(index);
  } else if constexpr (std::is_same_v<T, bool>) {
    return bind_int64(index, value ? 1 : 0);
  } else if constexpr (std::is_integral_v<T>) {
    if constexpr (std::is_unsigned_v<T> && sizeof(T) >= sizeof(int64_t)) {
      if (value > static_cast<T>(std::numeric_limits<int64_t>::max()))
        throw SqliteError("out of range integral type conversion attempted", 0);
    }
    return bind_int64(index, static_cast<int64_t>(value));
  } else if constexpr (std::is_floating_point_v<T>) {
    return bind_double(index, static_cast<double>(value));
  } else if constexpr (std::is_convertible_v<const T&, std::string_view>) {
    return bind_text(index, std::string_view(value));
  } else if constexpr (std::is_same_v<T, std::vector<uint8_t>> ||
                       std::is_same_v<T, std::span<const uint8_t>>) {
    return bind_blob(index, value.data(), value.size());
  } else {
    static_assert(detail::always_false<T>, "no SQLite binding for this type");
  }
}

template <class... P>
Stmt& Stmt::bind_all(const P&... params) {
  const int needed = parameter_count();
  if (needed != static_cast<int>(sizeof...(P)))
    throw SqliteError("Wrong number of parameters passed to query. Got " + std::to_string(sizeof...(P)) +
                          ", needed " + std::to_string(needed),
                      0);
  int i = 0;
  (bind(++i, params), ...);
  return *this;
}

template <class T>
T Stmt::get(int col) const {
  if constexpr (detail::is_optional<T>::value) {
    check_column(col);
    if (column_type(col) == ColumnType::Null) return std::nullopt;
    return get<typename T::value_type>(col);
  } else if constexpr (std::is_same_v<T, bool>) {
    return read_int64(col) != 0;
  } else if constexpr (std::is_same_v<T, int64_t>) {
    return read_int64(col);
  } else if constexpr (std::is_integral_v<T>) {
    int64_t v = read_int64(col);
    if (!std::in_range<T>(v)) throw_out_of_range(col, v);
    return static_cast<T>(v);
  } else if constexpr (std::is_floating_point_v<T>) {
    return static_cast<T>(read_double(col));
  } else if constexpr (std::is_same_v<T, std::string>) {
    return read_text(col);
  } else if constexpr (std::is_same_v<T, std::vector<uint8_t>>) {
    return read_blob(col);
  } else {
    static_assert(detail::always_false<T>, "no SQLite reading for this type");
  }
}

template <class... T>
std::tuple<T...> Stmt::query_row() {
  struct Reset {
    Stmt* s;
    ~Reset() { s->reset(); }
  } guard{this};
  if (!step()) throw SqliteError("Query returned no rows", 0);
  return row<T...>();
}

template <class T>
std::optional<T> Stmt::query_optional() {
  struct Reset {
    Stmt* s;
    ~Reset() { s->reset(); }
  } guard{this};
  if (!step()) return std::nullopt;
  return get<T>(0);
}

}  // namespace corvane::sqlite
