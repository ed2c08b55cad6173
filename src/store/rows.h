#pragma once
// Reading a query's rows without writing the prepare/bind/step loop by hand:
// columns read by the type the caller wants, and a loop that hands each row
// to a function. The caller keeps its own words for the database's errors:
// a `what` prefix wraps the errors of prepare, bind and step (Wrap(e, what)),
// and the row function's own errors come back as they are.
//
// Everything here is a template over the caller's function, so a row costs
// what the hand-written loop cost: no std::function, no copy of the row.
// Threads: as Stmt and Db (one thread at a time per connection).

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <type_traits>
#include <utility>
#include <vector>

#include "base/error.h"
#include "base/time.h"
#include "store/db.h"

namespace kesh::store {

namespace rows_internal {

template <class T>
struct IsOptional : std::false_type {};
template <class T>
struct IsOptional<std::optional<T>> : std::true_type {};

template <class T>
struct IsVector : std::false_type {};
template <class T>
struct IsVector<std::vector<T>> : std::true_type {};

inline Error Worded(Error e, std::string_view what) {
  return what.empty() ? std::move(e) : Wrap(std::move(e), what);
}

}  // namespace rows_internal

// Column col of the current row as T: std::string, std::string_view (valid
// until the next Step or Reset), int64_t or another integer, bool (non-zero),
// double, Time (Stmt::TimeAt), or std::optional of one of them (NULL is
// none).
template <class T>
T Column(const Stmt& st, int col) {
  if constexpr (rows_internal::IsOptional<T>::value) {
    if (st.IsNull(col)) return T{};
    return T(Column<typename T::value_type>(st, col));
  } else if constexpr (std::is_same_v<T, std::string>) {
    return st.Text(col);
  } else if constexpr (std::is_same_v<T, std::string_view>) {
    return st.TextView(col);
  } else if constexpr (std::is_same_v<T, bool>) {
    return st.Int64(col) != 0;
  } else if constexpr (std::is_integral_v<T>) {
    return static_cast<T>(st.Int64(col));
  } else if constexpr (std::is_same_v<T, double>) {
    return st.Double(col);
  } else if constexpr (std::is_same_v<T, Time>) {
    return st.TimeAt(col);
  } else {
    static_assert(sizeof(T) == 0, "no column read for this type");
  }
}

// Reads columns 0, 1, ... of the current row into out..., each by its type.
template <class... T>
void ReadColumns(const Stmt& st, T&... out) {
  int col = 0;
  ((out = Column<T>(st, col++)), ...);
}

// Binds args to parameters 1..n as Stmt::BindAll does, except that a
// std::vector binds each of its elements in turn (the values of an IN list).
template <class... A>
Stmt& BindEach(Stmt& st, const A&... args) {
  int i = 0;
  [[maybe_unused]] auto one = [&](const auto& a) {
    if constexpr (rows_internal::IsVector<std::decay_t<decltype(a)>>::value) {
      for (const auto& v : a) st.Bind(++i, v);
    } else {
      st.Bind(++i, a);
    }
  };
  (one(args), ...);
  return st;
}

// Steps st to its end and calls fn(const Stmt&) on each row. fn returns
// void, bool (false stops at that row), Status (an error stops and is
// returned unchanged) or Result<bool> (both). A step error (a kept bind
// error included) comes back wrapped with what. st is left where the loop
// stopped.
template <class Fn>
[[nodiscard]] Status EachRow(Stmt& st, Fn&& fn, std::string_view what = {}) {
  using R = std::invoke_result_t<Fn&, const Stmt&>;
  for (;;) {
    Result<bool> row = st.Step();
    if (!row) return Fail(rows_internal::Worded(std::move(row).error(), what));
    if (!*row) return Ok();
    if constexpr (std::is_void_v<R>) {
      fn(std::as_const(st));
    } else if constexpr (std::is_same_v<R, bool>) {
      if (!fn(std::as_const(st))) return Ok();
    } else if constexpr (std::is_same_v<R, Result<bool>>) {
      Result<bool> more = fn(std::as_const(st));
      if (!more) return Fail(std::move(more).error());
      if (!*more) return Ok();
    } else {
      static_assert(std::is_same_v<R, Status>,
                    "a row function returns void, bool, Status or Result<bool>");
      if (Status s = fn(std::as_const(st)); !s) return s;
    }
  }
}

// Steps st once: false when it has no row, else calls fn on the row (void
// or Status, as for EachRow) and gives true.
template <class Fn>
[[nodiscard]] Result<bool> FirstRow(Stmt& st, Fn&& fn, std::string_view what = {}) {
  using R = std::invoke_result_t<Fn&, const Stmt&>;
  Result<bool> row = st.Step();
  if (!row) return Fail(rows_internal::Worded(std::move(row).error(), what));
  if (!*row) return false;
  if constexpr (std::is_void_v<R>) {
    fn(std::as_const(st));
  } else {
    static_assert(std::is_same_v<R, Status>, "a first-row function returns void or Status");
    if (Status s = fn(std::as_const(st)); !s) return Fail(std::move(s).error());
  }
  return true;
}

// A query for the one-call forms below.
struct Query {
  std::string_view sql;
  // The prefix of the database's errors (prepare, bind, step); empty leaves
  // them as they are.
  std::string_view what = {};
  // Through the connection's statement cache; false for texts built at run
  // time.
  bool cached = true;
};

// Prepares q, binds args (BindEach) and runs EachRow over it; the statement
// goes back to the cache, reset, when this returns.
template <class Fn, class... A>
[[nodiscard]] Status EachRow(Db& db, const Query& q, Fn&& fn, const A&... args) {
  Result<Stmt> st = q.cached ? db.Prepare(q.sql) : db.PrepareUncached(q.sql);
  if (!st) return Fail(rows_internal::Worded(std::move(st).error(), q.what));
  BindEach(*st, args...);
  return EachRow(*st, std::forward<Fn>(fn), q.what);
}

// Prepares q, binds args and runs FirstRow over it.
template <class Fn, class... A>
[[nodiscard]] Result<bool> FirstRow(Db& db, const Query& q, Fn&& fn, const A&... args) {
  Result<Stmt> st = q.cached ? db.Prepare(q.sql) : db.PrepareUncached(q.sql);
  if (!st) return Fail(rows_internal::Worded(std::move(st).error(), q.what));
  BindEach(*st, args...);
  return FirstRow(*st, std::forward<Fn>(fn), q.what);
}

// The forms below read whole values of rows, which outlive the statement
// (so T is never a view). scan is a function of const Stmt& giving T or
// Result<T>; its errors come back as they are.

// The first row read by scan; none when there is no row.
template <class T, class Scan, class... A>
[[nodiscard]] Result<std::optional<T>> FirstOf(Db& db, const Query& q, Scan&& scan,
                                               const A&... args) {
  static_assert(!std::is_same_v<T, std::string_view>, "a view does not outlive its row");
  std::optional<T> out;
  Result<bool> found = FirstRow(
      db, q,
      [&](const Stmt& st) -> Status {
        auto v = scan(st);
        if constexpr (std::is_same_v<std::decay_t<decltype(v)>, T>) {
          out.emplace(std::move(v));
        } else {
          if (!v) return Fail(std::move(v).error());
          out.emplace(std::move(*v));
        }
        return Ok();
      },
      args...);
  if (!found) return Fail(std::move(found).error());
  return out;
}

// Every row read by scan, in row order; a scan error stops the read.
template <class T, class Scan, class... A>
[[nodiscard]] Result<std::vector<T>> AllOf(Db& db, const Query& q, Scan&& scan, const A&... args) {
  static_assert(!std::is_same_v<T, std::string_view>, "a view does not outlive its row");
  std::vector<T> out;
  Status s = EachRow(
      db, q,
      [&](const Stmt& st) -> Status {
        auto v = scan(st);
        if constexpr (std::is_same_v<std::decay_t<decltype(v)>, T>) {
          out.push_back(std::move(v));
        } else {
          if (!v) return Fail(std::move(v).error());
          out.push_back(std::move(*v));
        }
        return Ok();
      },
      args...);
  if (!s) return Fail(std::move(s).error());
  return out;
}

// Column 0 of the first row as T (Column<T>); none when there is no row.
template <class T, class... A>
[[nodiscard]] Result<std::optional<T>> FirstValue(Db& db, const Query& q, const A&... args) {
  return FirstOf<T>(
      db, q, [](const Stmt& st) { return Column<T>(st, 0); }, args...);
}

// Whether the query gives a row (it is stepped once).
template <class... A>
[[nodiscard]] Result<bool> HasRow(Db& db, const Query& q, const A&... args) {
  return FirstRow(
      db, q, [](const Stmt&) {}, args...);
}

}  // namespace kesh::store
