#include "topics/agents/twins.h"

#include <algorithm>
#include <map>

#include "base/strings.h"
#include "registry/ids.h"

namespace kesh::topics::agents {

namespace {

void Fill(std::string& field, const std::string& value) {
  if (field.empty()) field = value;
}

// A row declared in a repository: the one a twin joins.
bool DeclaredHere(const wire::Agent& a) {
  return !a.declared_in.empty() && !registry::SplitAgentID(a.id).second.empty();
}

Time Earlier(Time a, Time b) {
  if (a == Time{}) return b;
  if (b == Time{}) return a;
  return std::min(a, b);
}

// Whether a's state is the later one: a live session first, then the row
// seen last.
bool StateOfA(const wire::Agent& a, const wire::Agent& b) {
  if (a.current_session.has_value() != b.current_session.has_value()) return a.current_session.has_value();
  return a.last_seen_at >= b.last_seen_at;
}

// The declared row d, with sessions of its own, takes in the twin t.
void JoinInto(wire::Agent& d, wire::Agent&& t) {
  if (!StateOfA(d, t)) {
    d.current_session = std::move(t.current_session);
    d.status = std::move(t.status);
    if (t.wrapper) d.wrapper = std::move(t.wrapper);
    if (t.cursor) d.cursor = std::move(t.cursor);
    if (!t.bound_by.empty()) d.bound_by = std::move(t.bound_by);
  } else {
    if (!d.wrapper) d.wrapper = std::move(t.wrapper);
    if (!d.cursor) d.cursor = std::move(t.cursor);
    Fill(d.bound_by, t.bound_by);
  }
  d.first_seen_at = Earlier(d.first_seen_at, t.first_seen_at);
  d.last_seen_at = std::max(d.last_seen_at, t.last_seen_at);
  d.session_count += t.session_count;
  for (wire::Segment& s : t.model_history) d.model_history.push_back(std::move(s));
  std::stable_sort(d.model_history.begin(), d.model_history.end(),
                   [](const wire::Segment& a, const wire::Segment& b) { return a.from < b.from; });
  Fill(d.purpose, t.purpose);
  Fill(d.kind, t.kind);
  if (!d.owner) d.owner = std::move(t.owner);
  if (!d.charter) d.charter = std::move(t.charter);
}

// The twin t, the row kept, takes the declaration of d, which has no
// sessions.
void TakeDeclaration(wire::Agent& t, const wire::Agent& d) {
  Fill(t.purpose, d.purpose);
  Fill(t.kind, d.kind);
  if (!t.owner) t.owner = d.owner;
  if (!t.charter) t.charter = d.charter;
  t.declared = true;
  t.declared_in = d.declared_in;
  Fill(t.built_in, d.built_in);
}

}  // namespace

size_t JoinDeclaredTwins(std::vector<wire::Agent>& rows, const SessionScopesFn& scopes, JoinedIDs* joined) {
  // Most topics have no declared row: nothing is asked then.
  std::vector<size_t> declared;
  for (size_t i = 0; i < rows.size(); ++i)
    if (DeclaredHere(rows[i])) declared.push_back(i);
  if (declared.empty() || !scopes) return 0;
  // Which declared row each row with sessions joins, by index.
  std::map<size_t, size_t> joins;  // twin -> declared
  std::set<size_t> taken;          // declared rows a twin has joined
  for (size_t i = 0; i < rows.size(); ++i) {
    const wire::Agent& t = rows[i];
    if (t.session_count == 0 || DeclaredHere(t)) continue;
    const std::string own = registry::SplitAgentID(t.id).second;
    bool named = false;  // a declared row of its name under another scope stands apart
    for (size_t j : declared) {
      const wire::Agent& d = rows[j];
      named |= !taken.contains(j) && EqualFold(d.name, t.name) && registry::SplitAgentID(d.id).second != own;
    }
    if (!named) continue;
    const std::set<std::string> sc = scopes(t.id);
    if (sc.size() != 1 || sc.begin()->empty()) continue;
    const std::string& scope = *sc.begin();
    if (own == scope) continue;  // already the repository's own record
    for (size_t j : declared) {
      const wire::Agent& d = rows[j];
      if (taken.contains(j) || !EqualFold(d.name, t.name) || registry::SplitAgentID(d.id).second != scope) {
        continue;
      }
      joins[i] = j;
      taken.insert(j);
      break;
    }
  }
  if (joins.empty()) return 0;
  std::set<size_t> gone;
  for (const auto& [i, j] : joins) {
    wire::Agent& d = rows[j];
    if (d.session_count == 0) {
      TakeDeclaration(rows[i], d);
      gone.insert(j);
      if (joined != nullptr) (*joined)[d.id] = rows[i].id;
    } else {
      if (joined != nullptr) (*joined)[rows[i].id] = d.id;
      JoinInto(d, std::move(rows[i]));
      gone.insert(i);
    }
  }
  std::vector<wire::Agent> out;
  out.reserve(rows.size() - gone.size());
  for (size_t i = 0; i < rows.size(); ++i)
    if (!gone.contains(i)) out.push_back(std::move(rows[i]));
  rows = std::move(out);
  return gone.size();
}

}  // namespace kesh::topics::agents
