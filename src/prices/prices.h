#pragma once
// The price table: per runtime and model, the list price of each kind of
// token, read from prices.toml (or the copy built into the program). Every
// figure priced with it is a valuation at API list prices, never money a
// runtime reported.
//
// A Table is an immutable value once made; share it freely between threads.

#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "base/error.h"
#include "wire/records.h"

namespace kesh::prices {

// One row: rates per million tokens.
struct Model {
  std::string Runtime;  // the usage samples' runtime word: "claude", "codex"
  std::string Model;    // a model id, or the leading part of model ids
  double Input = 0;
  double Output = 0;
  double CacheRead = 0;
  double CacheWrite = 0;
  bool Verified = false;  // false: a best-effort estimate
  std::string Note;
};

class Table {
 public:
  std::string Effective;  // YYYY-MM-DD
  std::string Currency;
  std::vector<Model> Models;  // file order

  // The file's base name, "@" and Effective; empty for an empty table.
  const std::string& Source() const { return source_; }
  // The rows that are estimates, as "runtime/model", in file order.
  std::vector<std::string> Unverified() const;
  // The exact (runtime, model) row, else the row of the same runtime whose
  // model is the longest leading part of the asked one (the earlier on a
  // tie); a row with an empty model is never a candidate.
  const Model* Lookup(std::string_view runtime, std::string_view model) const;

  // What the tokens would cost at the row's list price, rounded half up to
  // cents, with basis "computed" (billing basis and note are the caller's);
  // with no row, no cost and the reason "no price for <runtime>/<model> in
  // <source>". Exactly one of the two is set.
  struct Priced {
    std::optional<wire::Cost> cost;
    std::string reason;
  };
  Priced Cost(std::string_view runtime, std::string_view model,
              const wire::Tokens& tokens) const;
  // Cost's amount at a row Lookup gave.
  static double Amount(const Model& row, const wire::Tokens& tokens);

 private:
  friend Result<Table> Parse(std::string_view text, std::string_view path);
  std::string source_;
  std::map<std::pair<std::string, std::string>, size_t> by_key_;  // the later row of a pair
};

// Decodes prices.toml text: a missing currency becomes "USD", a missing
// effective date today's local date. A decoding error is "<path>: <error>".
[[nodiscard]] Result<Table> Parse(std::string_view text, std::string_view path);
// Reads and parses the file; a read error is returned unchanged.
[[nodiscard]] Result<Table> Load(const std::string& path);

// The copy of prices.toml built into the program.
std::string_view BuiltInText();
// Parse(BuiltInText(), "built-in").
[[nodiscard]] Result<Table> BuiltIn();

}  // namespace kesh::prices
