/*
 * Pairs rows by index in a first pass, then copies them out in order in a second, leaving out the
 * declared half of each pair and filling gaps in the half that has sessions. The input is never
 * changed, so an index found in the first pass still names the same row in the second.
 */
#include "cli/sessions/agent_twins.h"

#include "base/strings.h"
#include "registry/ids.h"

namespace kesh::cli {

namespace {

void Fill(std::string& field, const std::string& value) {
  if (field.empty()) field = value;
}

}  // namespace

std::vector<wire::Agent> JoinDeclaredTwins(const std::vector<wire::Agent>& rows,
                                           const std::map<std::string, std::set<std::string>>& scopes) {
  // The declared rows no session is bound to, by index.
  std::vector<bool> declared_alone(rows.size(), false);
  for (size_t i = 0; i < rows.size(); ++i) {
    const wire::Agent& a = rows[i];
    declared_alone[i] = !a.declared_in.empty() && a.session_count == 0 &&
                        !registry::SplitAgentID(a.id).second.empty();
  }
  // Which declared row each row with sessions joins, by index.
  std::map<size_t, size_t> joins;  // twin -> declared
  // A declared row is given away once: with two twins of the same name and scope, the earlier row
  // joins and the later stays a row of its own. This also keeps taken and joins the same size,
  // which the reserve below counts on.
  std::set<size_t> taken;
  for (size_t i = 0; i < rows.size(); ++i) {
    const wire::Agent& t = rows[i];
    if (declared_alone[i] || t.session_count == 0) continue;
    auto sc = scopes.find(t.id);
    // Sessions spread over two scopes, or in one empty scope, point to no single declaring
    // repository, so the row is left alone.
    if (sc == scopes.end() || sc->second.size() != 1 || sc->second.begin()->empty()) continue;
    const std::string& scope = *sc->second.begin();
    if (registry::SplitAgentID(t.id).second == scope) continue;  // already the repository's own record
    for (size_t j = 0; j < rows.size(); ++j) {
      if (!declared_alone[j] || taken.contains(j)) continue;
      const wire::Agent& d = rows[j];
      if (!EqualFold(d.name, t.name) || registry::SplitAgentID(d.id).second != scope) continue;
      joins[i] = j;
      taken.insert(j);
      break;
    }
  }
  std::vector<wire::Agent> out;
  out.reserve(rows.size() - joins.size());
  for (size_t i = 0; i < rows.size(); ++i) {
    if (taken.contains(i)) continue;
    wire::Agent row = rows[i];
    if (auto j = joins.find(i); j != joins.end()) {
      const wire::Agent& d = rows[j->second];
      Fill(row.purpose, d.purpose);
      Fill(row.kind, d.kind);
      if (!row.owner) row.owner = d.owner;
      if (!row.charter) row.charter = d.charter;
      row.declared = true;
      row.declared_in = d.declared_in;
      Fill(row.built_in, d.built_in);
    }
    out.push_back(std::move(row));
  }
  return out;
}

}  // namespace kesh::cli
