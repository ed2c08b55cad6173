#include "sqldb/sql.h"

#include <charconv>

#include <fmt/format.h>

namespace kesh::sqldb {

Sql Sql::InList(int n) {
  auto text = std::make_shared<std::string>();
  for (int i = 0; i < n; ++i) *text += i == 0 ? "?" : ", ?";
  Sql s;
  s.own_ = std::move(text);
  return s;
}

Sql operator+(const Sql& a, const Sql& b) {
  auto text = std::make_shared<std::string>();
  text->reserve(a.text().size() + b.text().size());
  text->append(a.text());
  text->append(b.text());
  Sql s;
  s.own_ = std::move(text);
  return s;
}

std::string_view DialectWord(Dialect d) { return d == Dialect::kPostgres ? "postgres" : "sqlite"; }

std::string Rebind(Dialect d, std::string_view query) {
  if (d != Dialect::kPostgres || query.find('?') == std::string_view::npos) return std::string(query);
  std::string out;
  out.reserve(query.size() + 16);
  int n = 0;
  char quote = 0;
  for (char c : query) {
    if (quote) {
      if (c == quote) quote = 0;
      out += c;
    } else if (c == '\'' || c == '"') {
      quote = c;
      out += c;
    } else if (c == '?') {
      out += '$';
      out += std::to_string(++n);
    } else {
      out += c;
    }
  }
  return out;
}

const std::string& Row::Text(size_t i) const {
  static const std::string kEmpty;
  const auto& c = cols_.at(i);
  return c ? *c : kEmpty;
}

int64_t Row::Int64(size_t i) const {
  const auto& c = cols_.at(i);
  if (!c) return 0;
  int64_t v = 0;
  const auto [end, ec] = std::from_chars(c->data(), c->data() + c->size(), v);
  if (ec != std::errc() || end != c->data() + c->size()) return 0;
  return v;
}

bool IsUniqueViolation(const Error& err) {
  const DbError* d = As<DbError>(err);
  return d && d->sqlstate == "23505";
}

Status CheckArgs(Args args) {
  for (size_t i = 0; i < args.size(); ++i) {
    if (!args[i].is_null() && !args[i].is_int() && args[i].text().find('\0') != std::string_view::npos)
      return Fail(Error(Code::kInvalidArgument, fmt::format("{} (argument {})", kErrNulInText.text, i + 1))
                      .WithSentinel(kErrNulInText));
  }
  return Ok();
}

Result<Row> Querier::QueryRow(const Context& ctx, const Sql& sql, std::initializer_list<Arg> args) {
  KESH_ASSIGN_OR_RETURN(Rows rows, Query(ctx, sql, Args(args.begin(), args.size())));
  if (rows.rows.empty()) return Fail(Error(kErrNoRows));
  return std::move(rows.rows.front());
}

}  // namespace kesh::sqldb
