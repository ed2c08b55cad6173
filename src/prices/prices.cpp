#include "prices/prices.h"

#include <fmt/format.h>

#include <cmath>

#include <toml++/toml.h>

#include "base/files.h"
#include "base/time.h"

namespace kesh::prices {
namespace {

// A price table is a few kilobytes; the bound keeps a FIFO or a huge file
// from hanging or swallowing the reader.
constexpr size_t kMaxFileBytes = 4 << 20;

std::string BaseName(std::string_view path) {
  size_t slash = path.rfind('/');
  return std::string(slash == std::string_view::npos ? path : path.substr(slash + 1));
}

double Number(const toml::table& t, std::string_view key) {
  const toml::node* n = t.get(key);
  if (n == nullptr) return 0;
  if (auto f = n->as_floating_point()) return f->get();
  if (auto i = n->as_integer()) return static_cast<double>(i->get());
  throw std::runtime_error(fmt::format("{} is not a number", key));
}

std::string Text(const toml::table& t, std::string_view key) {
  const toml::node* n = t.get(key);
  if (n == nullptr) return "";
  if (auto s = n->as_string()) return s->get();
  throw std::runtime_error(fmt::format("{} is not a string", key));
}

bool Flag(const toml::table& t, std::string_view key) {
  const toml::node* n = t.get(key);
  if (n == nullptr) return false;
  if (auto b = n->as_boolean()) return b->get();
  throw std::runtime_error(fmt::format("{} is not a boolean", key));
}

}  // namespace

std::vector<std::string> Table::Unverified() const {
  std::vector<std::string> out;
  for (const Model& m : Models)
    if (!m.Verified) out.push_back(m.Runtime + "/" + m.Model);
  return out;
}

const Model* Table::Lookup(std::string_view runtime, std::string_view model) const {
  auto it = by_key_.find({std::string(runtime), std::string(model)});
  if (it != by_key_.end()) return &Models[it->second];
  const Model* best = nullptr;
  for (const Model& m : Models) {
    if (m.Runtime != runtime || m.Model.empty() || !model.starts_with(m.Model)) continue;
    if (best == nullptr || m.Model.size() > best->Model.size()) best = &m;
  }
  return best;
}

double Table::Amount(const Model& row, const wire::Tokens& tokens) {
  // Term by term and summed left to right, so the figure is the same
  // wherever it is computed.
  double amount = static_cast<double>(tokens.input) * row.Input / 1e6;
  amount += static_cast<double>(tokens.output) * row.Output / 1e6;
  amount += static_cast<double>(tokens.cache_read) * row.CacheRead / 1e6;
  amount += static_cast<double>(tokens.cache_write) * row.CacheWrite / 1e6;
  return std::trunc(amount * 100 + 0.5) / 100;
}

Table::Priced Table::Cost(std::string_view runtime, std::string_view model,
                          const wire::Tokens& tokens) const {
  const Model* row = Lookup(runtime, model);
  if (row == nullptr) return {std::nullopt, fmt::format("no price for {}/{} in {}", runtime, model, source_)};
  wire::Cost c;
  c.amount = Amount(*row, tokens);
  c.currency = Currency;
  c.basis = "computed";
  c.price_source = source_;
  c.price_verified = row->Verified;
  return {std::move(c), ""};
}

Result<Table> Parse(std::string_view text, std::string_view path) {
  Table t;
  try {
    toml::table doc = toml::parse(text, path);
    t.Effective = Text(doc, "effective");
    t.Currency = Text(doc, "currency");
    if (const toml::node* rows = doc.get("model")) {
      const toml::array* list = rows->as_array();
      if (list == nullptr) throw std::runtime_error("model is not an array of tables");
      for (const toml::node& row : *list) {
        const toml::table* r = row.as_table();
        if (r == nullptr) throw std::runtime_error("model is not an array of tables");
        t.Models.push_back(Model{Text(*r, "runtime"), Text(*r, "model"), Number(*r, "input"),
                                 Number(*r, "output"), Number(*r, "cache_read"),
                                 Number(*r, "cache_write"), Flag(*r, "verified"),
                                 Text(*r, "note")});
      }
    }
  } catch (const toml::parse_error& e) {
    return Fail(Code::kInvalidArgument,
                fmt::format("{}: toml: line {}, column {}: {}", path, e.source().begin.line,
                            e.source().begin.column, e.description()));
  } catch (const std::exception& e) {
    return Fail(Code::kInvalidArgument, fmt::format("{}: {}", path, e.what()));
  }
  if (t.Currency.empty()) t.Currency = "USD";
  if (t.Effective.empty()) t.Effective = FormatDate(Now(), LocalOffset(Now()));
  t.source_ = BaseName(path) + "@" + t.Effective;
  for (size_t i = 0; i < t.Models.size(); ++i)
    t.by_key_[{t.Models[i].Runtime, t.Models[i].Model}] = i;
  return t;
}

Result<Table> Load(const std::string& path) {
  KESH_ASSIGN_OR_RETURN(std::string text, ReadFileBounded(path, kMaxFileBytes));
  return Parse(text, path);
}

Result<Table> BuiltIn() { return Parse(BuiltInText(), "built-in"); }

}  // namespace kesh::prices
