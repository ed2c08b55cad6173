#pragma once
// One SQL layer over SQLite and PostgreSQL: query texts that can only come
// from literals in the code (so outside input reaches a database only as a
// bound argument), the "?" placeholders rewritten for PostgreSQL, and the
// Querier that a database handle and a transaction both are.
//
// Plain values here; the handles (sqldb/db.h) say their own thread rules.

#include <cstddef>
#include <cstdint>
#include <initializer_list>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "base/context.h"
#include "base/error.h"

namespace kesh::sqldb {

// A query text. Made from a string literal only (consteval), or joined from
// such texts and IN lists, never from a runtime string.
class Sql {
 public:
  template <size_t N>
  consteval Sql(const char (&text)[N]) : view_(text, N - 1) {}  // NOLINT: literals convert

  // "?, ?, ?": the placeholders of an IN list of n values (n of at least 1).
  static Sql InList(int n);
  friend Sql operator+(const Sql& a, const Sql& b);

  std::string_view text() const { return own_ ? std::string_view(*own_) : view_; }

 private:
  Sql() = default;
  std::string_view view_;
  // A joined text; a constant-made Sql holds none.
  std::shared_ptr<const std::string> own_;
};

enum class Dialect { kSqlite, kPostgres };
// "sqlite" or "postgres".
std::string_view DialectWord(Dialect d);

// For PostgreSQL, each "?" outside quoted text becomes "$1", "$2", … from
// left to right; SQLite's text is returned as it is.
std::string Rebind(Dialect d, std::string_view query);

// One bound argument: text, an integer or NULL. Text is borrowed for the
// call.
class Arg {
 public:
  Arg(std::nullptr_t) {}  // NOLINT
  Arg(std::string_view v) : kind_(kText), text_(v) {}  // NOLINT
  Arg(const std::string& v) : kind_(kText), text_(v), terminated_(true) {}  // NOLINT
  Arg(const char* v) : kind_(kText), text_(v), terminated_(true) {}  // NOLINT
  Arg(int64_t v) : kind_(kInt), int_(v) {}  // NOLINT
  Arg(int v) : kind_(kInt), int_(v) {}  // NOLINT
  Arg(const std::optional<std::string>& v) {  // NOLINT
    if (v) {
      kind_ = kText;
      text_ = *v;
      terminated_ = true;
    }
  }
  bool is_null() const { return kind_ == kNull; }
  bool is_int() const { return kind_ == kInt; }
  std::string_view text() const { return text_; }
  // Whether a NUL follows text() in memory (it came from a whole string),
  // so a driver that needs one can use the bytes where they lie.
  bool text_terminated() const { return terminated_; }
  int64_t int_value() const { return int_; }

 private:
  enum Kind { kNull, kText, kInt };
  Kind kind_ = kNull;
  std::string_view text_;
  bool terminated_ = false;
  int64_t int_ = 0;
};
using Args = std::span<const Arg>;

// One result row: every column as text (integers in decimal), or NULL.
class Row {
 public:
  Row() = default;
  explicit Row(std::vector<std::optional<std::string>> cols) : cols_(std::move(cols)) {}
  size_t size() const { return cols_.size(); }
  bool IsNull(size_t i) const { return !cols_.at(i).has_value(); }
  // "" for NULL.
  const std::string& Text(size_t i) const;
  const std::optional<std::string>& Nullable(size_t i) const { return cols_.at(i); }
  // Gives the column's text up ("" for NULL), leaving it empty: a large
  // text taken without a copy.
  std::string TakeText(size_t i) { return std::exchange(cols_.at(i), std::string()).value_or(std::string()); }
  // 0 for NULL or text that is not an integer.
  int64_t Int64(size_t i) const;

 private:
  std::vector<std::optional<std::string>> cols_;
};

struct Rows {
  std::vector<Row> rows;
};

// A query that found no row, which callers test for.
inline constexpr Sentinel kErrNoRows{"sql: no rows in result set", Code::kNotFound};

// A call that could not start within its wait bound or its deadline: the
// database is at capacity, and the caller may try again shortly.
inline constexpr Sentinel kErrBusy{"sql: the database is busy", Code::kUnavailable};
// The database server could not be reached, or went silent: no connection,
// a connection lost, no answer in time (PostgreSQL), or SQLite's lock held
// past the busy timeout. Not the caller's input; trying again later may do.
inline constexpr Sentinel kErrNoAnswer{"sql: the database did not answer", Code::kUnavailable};
// The SQLite file at the path that was opened is no longer the file that
// was opened (removed, replaced or moved away): what is written now would
// be lost with the old file, so writes and pings are refused.
inline constexpr Sentinel kErrFileChanged{"sql: the database file is no longer the one opened", Code::kUnavailable};
// A text argument held a NUL byte, which PostgreSQL cannot store and SQLite
// would keep: refused alike on both, before anything is sent.
inline constexpr Sentinel kErrNulInText{"sql: a text holds a NUL byte", Code::kInvalidArgument};
// Ok, or kErrNulInText naming the argument's position (from 1).
[[nodiscard]] Status CheckArgs(Args args);

// What a failed statement reports besides its text.
struct DbError : ErrorDetail {
  // PostgreSQL's SQLSTATE; for SQLite the nearest one for constraint
  // failures ("23505" unique, "23514" check, "23502" not null), else empty.
  std::string sqlstate;
};
// A unique or primary-key constraint refused the write.
bool IsUniqueViolation(const Error& err);

// A database handle or an open transaction.
class Querier {
 public:
  virtual ~Querier() = default;
  virtual Dialect dialect() const = 0;
  // The rows of one statement. The text is written with "?" placeholders.
  [[nodiscard]] virtual Result<Rows> Query(const Context& ctx, const Sql& sql, Args args) = 0;
  // One statement that returns no rows; the number of rows it changed.
  [[nodiscard]] virtual Result<int64_t> Exec(const Context& ctx, const Sql& sql, Args args) = 0;

  [[nodiscard]] Result<Rows> Query(const Context& ctx, const Sql& sql,
                                   std::initializer_list<Arg> args = {}) {
    return Query(ctx, sql, Args(args.begin(), args.size()));
  }
  [[nodiscard]] Result<int64_t> Exec(const Context& ctx, const Sql& sql,
                                     std::initializer_list<Arg> args = {}) {
    return Exec(ctx, sql, Args(args.begin(), args.size()));
  }
  // The first row; kErrNoRows when there is none.
  [[nodiscard]] Result<Row> QueryRow(const Context& ctx, const Sql& sql,
                                     std::initializer_list<Arg> args = {});
};

}  // namespace kesh::sqldb
