#include "topics/agents/twins.h"

#include <map>

#include "base/strings.h"
#include "registry/ids.h"

namespace kesh::topics::agents {

namespace {

void Fill(std::string& field, const std::string& value) {
  if (field.empty()) field = value;
}

bool DeclaredAlone(const wire::Agent& a) {
  return !a.declared_in.empty() && a.session_count == 0 &&
         !registry::SplitAgentID(a.id).second.empty();
}

}  // namespace

size_t JoinDeclaredTwins(std::vector<wire::Agent>& rows, const SessionScopesFn& scopes) {
  // Most topics have no declared row standing alone: nothing is asked then.
  std::vector<size_t> alone;
  for (size_t i = 0; i < rows.size(); ++i)
    if (DeclaredAlone(rows[i])) alone.push_back(i);
  if (alone.empty() || !scopes) return 0;
  // Which declared row each row with sessions joins, by index.
  std::map<size_t, size_t> joins;  // twin -> declared
  std::set<size_t> taken;
  for (size_t i = 0; i < rows.size(); ++i) {
    const wire::Agent& t = rows[i];
    if (t.session_count == 0 || DeclaredAlone(t)) continue;
    const std::string own = registry::SplitAgentID(t.id).second;
    bool named = false;  // a declared row of its name under another scope stands alone
    for (size_t j : alone) {
      const wire::Agent& d = rows[j];
      named |= !taken.contains(j) && EqualFold(d.name, t.name) &&
               registry::SplitAgentID(d.id).second != own;
    }
    if (!named) continue;
    const std::set<std::string> sc = scopes(t.id);
    if (sc.size() != 1 || sc.begin()->empty()) continue;
    const std::string& scope = *sc.begin();
    if (own == scope) continue;  // already the repository's own record
    for (size_t j : alone) {
      const wire::Agent& d = rows[j];
      if (taken.contains(j) || !EqualFold(d.name, t.name) ||
          registry::SplitAgentID(d.id).second != scope) {
        continue;
      }
      joins[i] = j;
      taken.insert(j);
      break;
    }
  }
  if (joins.empty()) return 0;
  for (const auto& [i, j] : joins) {
    wire::Agent& row = rows[i];
    const wire::Agent& d = rows[j];
    Fill(row.purpose, d.purpose);
    Fill(row.kind, d.kind);
    if (!row.owner) row.owner = d.owner;
    if (!row.charter) row.charter = d.charter;
    row.declared = true;
    row.declared_in = d.declared_in;
    Fill(row.built_in, d.built_in);
  }
  std::vector<wire::Agent> out;
  out.reserve(rows.size() - taken.size());
  for (size_t i = 0; i < rows.size(); ++i)
    if (!taken.contains(i)) out.push_back(std::move(rows[i]));
  rows = std::move(out);
  return taken.size();
}

}  // namespace kesh::topics::agents
