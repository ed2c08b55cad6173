/*
 * Names the producer of each output row, groups look-alike reports into families, tells the
 * owner's rows from a teammate's, and looks up who wrote a pull request. Producers and families
 * both rest on PartsOf, so they agree on who made a row. Order matters across the passes:
 * AttachFamilies reads class_ and the review marks, the review decision reads the family, and
 * AttachProducers counts the finished in_review values. The lookups at the end read a published
 * State and leave it unchanged.
 */
#include "outputs/row_people.h"

#include <re2/re2.h>

#include <algorithm>
#include <unordered_map>

#include "base/strings.h"
#include "forge/pr_address.h"
#include "forge/pr_records.h"
#include "outputs/state/references.h"

namespace kesh::outputs {

// Literals compared as views: the lengths first, no strlen.
using std::string_view_literals::operator""sv;
namespace {

// Views into the row it was read from.
struct ProducerParts {
  std::string_view kind;  // "agent:", "session:", "authors:" or empty
  std::string_view value;
  // The prefix in kind keeps an agent and a session with the same text apart.
  std::string Key() const {
    std::string key;
    key.reserve(kind.size() + value.size());
    key.append(kind).append(value);
    return key;
  }
};

// The first source present wins: agent, then session, then authors. An agent of blanks is passed
// over, but a value that is used keeps its own spaces, so the key holds the text exactly as
// written.
ProducerParts PartsOf(const wire::Output& row) {
  if (row.agent && !TrimSpace(*row.agent).empty()) return {"agent:", *row.agent};
  if (!row.session.empty()) return {"session:", row.session};
  if (!row.authors.empty()) return {"authors:", row.authors};
  return {};
}

// Falls back to the agent's id when there is no lookup function or it returns only blanks, so a
// non-empty id still gives a name to show.
std::string AgentDisplay(const std::string& agent, const AgentNameFn& agent_name) {
  if (agent_name) {
    std::string name(TrimSpace(agent_name(agent)));
    if (!name.empty()) return name;
  }
  return agent;
}

// A name is the owner's if it equals the login, ignoring case, or belongs to a person who has that
// login. With no login known nobody counts as the owner.
bool IsOwner(std::string_view name, std::string_view owner_login,
             const std::vector<Person>& people) {
  if (owner_login.empty() || name.empty()) return false;
  if (EqualFold(name, owner_login)) return true;
  const Person* p = PersonOf(name, people);
  return p != nullptr && EqualFold(p->Login, owner_login);
}

// Hashing that finds a string key from a view.
struct PeopleHash {
  using is_transparent = void;
  // A stored string converts to a view here, so keys and lookups hash alike. Lookup by view also
  // needs the transparent std::equal_to<> at the map.
  size_t operator()(std::string_view v) const { return std::hash<std::string_view>{}(v); }
};

// index is the row's place in the rows vector; said is the text that follows the time stamp in its
// title.
struct FamilyMember {
  size_t index;
  std::string said;
};

}  // namespace

std::optional<wire::OutputProducer> ProducerOf(const wire::Output& row,
                                               const AgentNameFn& agent_name,
                                               const SessionAgents& agents) {
  ProducerParts parts = PartsOf(row);
  if (parts.kind.empty()) return std::nullopt;
  wire::OutputProducer p{parts.Key(), ""};
  if (parts.kind == "agent:"sv) {
    p.name = AgentDisplay(std::string(parts.value), agent_name);
  } else if (parts.kind == "session:"sv) {
    std::string id(parts.value);
    // "ses_ab12" is shown as "ab12". The agents map is still searched with the full id.
    std::string short_id = id.size() >= 4 && HasPrefix(id, "ses_") ? id.substr(4) : id;
    auto it = agents.find(id);
    if (it != agents.end() && !it->second.empty()) {
      p.name = AgentDisplay(it->second, agent_name) + " · session " + short_id;
    } else {
      p.name = "ad-hoc session " + short_id;
    }
  } else {
    // "octo, hubot · note" is shown as "octo, hubot". If nothing stands before the separator, the
    // whole text is kept.
    auto cut = Cut(parts.value, " · ");
    std::string before(TrimSpace(cut.before));
    p.name = before.empty() ? std::string(parts.value) : before;
  }
  return p;
}

void NameProducers(std::vector<wire::Output>& rows, const AgentNameFn& agent_name,
                   const SessionAgents& agents) {
  // Found by a key made in one reused buffer: most rows share a producer.
  std::unordered_map<std::string, std::optional<wire::OutputProducer>, PeopleHash,
                     std::equal_to<>>
      known;
  std::string key;
  for (auto& row : rows) {
    ProducerParts parts = PartsOf(row);
    if (parts.kind.empty()) {
      // Drops a producer left from an earlier pass, so the field agrees with the row as it is now.
      row.producer.reset();
      continue;
    }
    key.assign(parts.kind).append(parts.value);
    auto it = known.find(std::string_view(key));
    // ProducerOf, and with it the agent_name call, runs once for each distinct key. That is
    // correct as long as its result depends on nothing in the row beyond what PartsOf returns.
    if (it == known.end()) it = known.emplace(key, ProducerOf(row, agent_name, agents)).first;
    row.producer = it->second;
  }
}

void AttachProducers(std::vector<wire::Output>& rows, const AgentNameFn& agent_name,
                     const SessionAgents& agents) {
  NameProducers(rows, agent_name, agents);
  std::unordered_map<std::string, int64_t> in_review;
  // A first pass counts and a second writes, because each row shows the total of its producer over
  // all rows. A producer with nothing in review gets 0.
  for (const auto& row : rows) {
    if (row.producer && row.in_review.value_or(false)) ++in_review[row.producer->key];
  }
  for (auto& row : rows) {
    if (!row.producer) continue;
    auto it = in_review.find(row.producer->key);
    row.producer_total = it == in_review.end() ? 0 : it->second;
  }
}

// Groups rows by producer and by the title text before a time stamp, then marks members with the
// usual outcome as routine. Returns how many were marked. A row that joins no family keeps
// whatever family value it came with.
int AttachFamilies(std::vector<wire::Output>& rows) {
  // Accepts "2026-01-15T09:30Z" as well as "2026-01-15T0930"; seconds and the Z are optional.
  // Being static, it is compiled once.
  static const RE2 stamp(R"(([0-9]{4}-[0-9]{2}-[0-9]{2}T[0-9]{2}:?[0-9]{2}(:?[0-9]{2})?Z?))");
  std::map<std::string, std::vector<FamilyMember>, std::less<>> members;
  std::vector<std::string> order;
  std::map<std::string, std::string, std::less<>> stems;
  for (size_t i = 0; i < rows.size(); ++i) {
    const auto& row = rows[i];
    // Rows that would not be up for review anyway are left out, so they neither fill up a family
    // nor sway its usual outcome. Unlike the review decision, this also requires the row to be
    // announced.
    if (row.kind == "pull_request"sv || row.reviewed || row.superseded ||
        row.class_ == "routine"sv || row.class_ == "working"sv || row.class_ == "document"sv ||
        !row.announced || (row.state == "announced_only"sv && row.resolved_path.empty())) {
      continue;
    }
    ProducerParts parts = PartsOf(row);
    if (parts.kind.empty()) continue;
    const std::string& title = row.title.empty() ? row.ref : row.title;
    re2::StringPiece in(title);
    re2::StringPiece m;
    if (!stamp.Match(in, 0, in.size(), RE2::UNANCHORED, &m, 1)) continue;
    // The match is a view into the title, so the difference of the two pointers is the offset of
    // the stamp.
    size_t at = static_cast<size_t>(m.data() - in.data());
    std::string stem(TrimSpace(std::string_view(title).substr(0, at)));
    // A title that begins with its stamp has no words to group by.
    if (stem.empty()) continue;
    // The dash is looked for before trimming: the text right after a stamp
    // usually begins with it.
    std::string_view after = std::string_view(title).substr(at + m.size());
    ptrdiff_t dash = LastIndex(after, " — ");
    // The separator is 5 bytes long: two spaces around a dash that takes three bytes in UTF-8. The
    // last one counts, so " nightly — run 2 — ok" leaves "ok".
    if (dash >= 0) after = after.substr(static_cast<size_t>(dash) + 5);
    after = TrimSpace(after);
    // The control character marks where the producer ends, so that "a" with stem "bc" and "ab"
    // with stem "c" do not give the same key.
    std::string key = parts.Key() + "\x01" + stem;
    auto [it, fresh] = members.try_emplace(key);
    if (fresh) {
      order.push_back(key);
      stems[key] = stem;
    }
    it->second.push_back({i, std::string(after)});
  }
  int routine = 0;
  for (const auto& key : order) {
    const auto& list = members[key];
    // Two alike are not yet a family; their rows stay as they were.
    if (list.size() < 3) continue;
    std::map<std::string, int, std::less<>> counts;
    for (const auto& m : list) ++counts[m.said];
    std::string common;
    int best = -1;
    for (const auto& [said, n] : counts) {  // in text order: a tie keeps the smaller
      if (n > best) {
        best = n;
        common = said;
      }
    }
    // With outcomes "ok", "ok" and "failed" the common one is "ok": two rows become routine, and
    // the third joins the family with routine false, so it still comes up for review.
    for (const auto& m : list) {
      auto& row = rows[m.index];
      // A row whose decision check found a conflict is not routine even with the common outcome,
      // because routine would take it out of review.
      bool conflicts = row.decision_check && row.decision_check->state == "conflicts"sv;
      bool is_routine = m.said == common && !conflicts;
      row.family = wire::OutputFamily{key, stems[key] + " reports",
                                      static_cast<int64_t>(list.size()), m.said, is_routine};
      if (is_routine) ++routine;
    }
  }
  return routine;
}

// "octo, hubot · note" gives octo and hubot. Blank pieces between commas are dropped, so the names
// returned are never empty.
std::vector<std::string> AuthorNames(std::string_view authors) {
  std::string_view head = Cut(authors, " · ").before;
  std::vector<std::string> out;
  for (const auto& part : Split(head, ",")) {
    std::string_view t = TrimSpace(part);
    if (!t.empty()) out.emplace_back(t);
  }
  return out;
}

// All logins are tried before any display name, so when a text is one person's login and another's
// name, the login decides. The pointer leads into people and is good only while that vector is
// unchanged.
const Person* PersonOf(std::string_view written, const std::vector<Person>& people) {
  for (const auto& p : people) {
    if (!p.Login.empty() && EqualFold(p.Login, written)) return &p;
  }
  for (const auto& p : people) {
    if (!p.Name.empty() && EqualFold(p.Name, written)) return &p;
  }
  return nullptr;
}

// An unknown name comes back as written, and a person without a display name is shown by login.
std::string DisplayName(std::string_view written, const std::vector<Person>& people) {
  const Person* p = PersonOf(written, people);
  if (p == nullptr) return std::string(written);
  return p->Name.empty() ? p->Login : p->Name;
}

// Each word of author must begin some word of identity, in any order and ignoring case: "A.
// Example" matches "Alex Example", since "a." loses its dot and "a" begins "alex". It does not
// work the other way round. An author without words matches anything, so callers pass names that
// are not blank.
bool SameIdentity(std::string_view author, std::string_view identity) {
  std::vector<std::string> ids = Fields(ToLower(identity));
  for (const auto& raw : Fields(ToLower(author))) {
    std::string_view word = TrimRight(raw, ".");
    if (word.empty()) continue;
    bool found = false;
    for (const auto& id : ids) found = found || HasPrefix(id, word);
    if (!found) return false;
  }
  return true;
}

// One author matching the local name is enough to answer no. Without a local name or any author
// the answer is no as well, since nothing then shows that it was somebody else. Otherwise the
// first author stands for the group.
std::pair<bool, std::string> AuthorsAreSomeoneElse(std::string_view authors,
                                                   std::string_view local_name) {
  if (local_name.empty()) return {false, ""};
  std::vector<std::string> names = AuthorNames(authors);
  if (names.empty()) return {false, ""};
  for (const auto& n : names) {
    if (SameIdentity(n, local_name)) return {false, ""};
  }
  return {true, names.front()};
}

// The rules go from strong evidence to weak, and a row becomes "team" only on a sign of another
// author; in doubt it stays "yours". A session or a minted pull request settles it before the
// authors are read.
Whose WhoseOf(const wire::Output& row, const WhoseFacts& facts) {
  bool pr = row.kind == "pull_request"sv;
  if (!row.session.empty() || (pr && facts.Minted)) return {"yours", ""};
  if (pr && facts.Discovery != nullptr && facts.Discovery->Source == "pending_branch"sv) {
    return {"yours", ""};
  }
  if (!row.authors.empty()) {
    // The owner is looked for among all authors first, so work shared with the owner is "yours"
    // even when the local name matches none of them.
    for (const auto& n : AuthorNames(row.authors)) {
      if (IsOwner(n, facts.OwnerLogin, facts.People)) return {"yours", ""};
    }
    auto [else_, name] = AuthorsAreSomeoneElse(row.authors, facts.LocalName);
    if (else_) return {"team", DisplayName(name, facts.People)};
    return {"yours", ""};
  }
  // Used only when the row has no authors of its own. Both the discovery's author and the owner's
  // login must be known, or a missing login would turn every such row into a teammate's.
  if (!row.announced && facts.Discovery != nullptr && !facts.Discovery->Author.empty() &&
      !facts.OwnerLogin.empty() && !EqualFold(facts.Discovery->Author, facts.OwnerLogin)) {
    return {"team", DisplayName(facts.Discovery->Author, facts.People)};
  }
  return {"yours", ""};
}

void AttachWhose(std::vector<wire::Output>& rows, const DiscoveriesByAddress& discoveries,
                 const CanonicalSet& minted, std::string_view owner_login,
                 std::string_view local_name, const std::vector<Person>& people) {
  WhoseFacts facts{std::string(local_name), std::string(owner_login), nullptr, false, people};
  for (auto& row : rows) AttachWhoseOf(row, facts, discoveries, minted);
}

void AttachWhoseOf(wire::Output& row, WhoseFacts& facts, const DiscoveriesByAddress& discoveries,
                   const CanonicalSet& minted) {
  // The same facts object serves row after row, so both fields must be reset, or a pull request's
  // discovery would carry over to the next row.
  facts.Discovery = nullptr;
  facts.Minted = false;
  if (row.kind == "pull_request"sv) {
    std::string canonical = CanonicalPRURL(row.pr_url.empty() ? row.ref : row.pr_url);
    if (!canonical.empty()) {
      auto it = discoveries.find(canonical);
      // A borrowed pointer: it stays good only while discoveries keeps the entry, and the next
      // call replaces it.
      if (it != discoveries.end()) facts.Discovery = it->second.get();
      facts.Minted = minted.contains(canonical);
    }
  }
  Whose w = WhoseOf(row, facts);
  row.whose = w.whose;
  row.teammate = w.teammate;
}

Ref<PRState> PRRecord(const State& s, std::string_view ref) {
  // The settled answer of ForgeAnswer, else the record under PRKey's key,
  // else the alias's; the normal form and folded key are made once for all
  // three.
  if (!s.PRs || s.PRs->empty()) return nullptr;
  // Returns a pointer to the stored handle, so a missing key (null) can be told from a key that
  // holds an empty handle.
  auto held = [&s](const std::string& key) -> const Ref<PRState>* {
    auto it = s.PRs->find(key);
    return it == s.PRs->end() ? nullptr : &it->second;
  };
  auto settled = [](const Ref<PRState>* r) { return r != nullptr && *r && SettledPRState((*r)->State); };
  auto stated = [](const Ref<PRState>* r) { return r != nullptr && *r && !(*r)->State.empty(); };
  const std::string n = Normalise(ref);
  const Ref<PRState>* direct = held(n);
  if (settled(direct)) return *direct;
  const std::string folded = FoldedPRKey(s, ref);
  // A settled record under the folded key is taken ahead of an unsettled one found under the exact
  // form.
  if (const Ref<PRState>* r = held(folded); settled(r)) return *r;
  // An entry under the exact form rules out the folded one from here on, even if it is empty or
  // has no state; only the alias can still answer then.
  if (direct != nullptr) {
    if (!n.empty() && stated(direct)) return *direct;
  } else if (const std::string key = n == ref ? folded : FoldedPRKey(s, n); !key.empty()) {
    if (const Ref<PRState>* r = held(key); stated(r)) return *r;
  }
  // The alias is looked up by the normal form, and the record it leads to must have a state.
  if (s.PRAlias) {
    auto al = s.PRAlias->find(n);
    if (al != s.PRAlias->end())
      if (const Ref<PRState>* r = held(al->second); stated(r)) return *r;
  }
  return nullptr;
}

// The table is built on the first call and shared by all copies of the returned function. It reads
// s through a plain pointer, so s must outlive those copies, and discoveries added after the first
// call are not seen. That call fills the table without a lock, so keep it on one thread.
DiscoveryKeysFn DiscoveryKeys(const State& s) {
  using Keys = std::map<std::string, std::string, std::less<>>;
  auto cache = std::make_shared<std::optional<Keys>>();
  const State* sp = &s;
  return [cache, sp]() -> const Keys& {
    if (!*cache) {
      Keys keys;
      if (sp->PRDiscoveries) {
        // Keys come in text order, so the first met of a spelling is the
        // smallest; an exact spelling then takes its place for good.
        for (const auto& [key, d] : *sp->PRDiscoveries) {
          if (!d) continue;
          std::string c = CanonicalPRURL(key);
          if (c.empty()) continue;
          auto it = keys.find(c);
          if (it == keys.end()) {
            keys.emplace(c, key);
          } else if (it->second != c && key == c) {
            it->second = key;
          }
        }
      }
      *cache = std::move(keys);
    }
    return **cache;
  };
}

bool AnsweredByAnotherAuthor(const State& s, std::string_view address, OwnPRURLs& own,
                             const HandoffHeads& handoff, const DiscoveryKeysFn& keys) {
  // Without handoff facts or the owner's login no record can be somebody
  // else's, so nothing need be looked up.
  if (!handoff || own.Owner().empty()) return false;
  std::string canonical = CanonicalPRURL(address);
  if (!canonical.empty() && s.PRDiscoveries && !s.PRDiscoveries->empty()) {
    DiscoveryKeysFn made;
    // made is declared outside the expression so that keys_fn still has something to refer to on
    // the next line. A caller with many addresses should pass keys, or the table is built anew for
    // each of them.
    const DiscoveryKeysFn& keys_fn = keys ? keys : (made = DiscoveryKeys(s));
    const auto& table = keys_fn();
    auto it = table.find(canonical);
    if (it != table.end() && s.PRDiscoveries) {
      auto d = s.PRDiscoveries->find(it->second);
      if (d != s.PRDiscoveries->end()) {
        // A discovery found for the address decides alone; the stored record below is then not
        // consulted.
        return ByAnotherAuthor(it->second, d->second.get(), own, handoff);
      }
    }
  }
  auto rec = PRRecord(s, address);
  if (!rec) return false;
  // ByAnotherAuthor's first test, before the record is copied.
  if (rec->Author.empty() || EqualFold(rec->Author, own.Owner())) return false;
  // The record is poured into a temporary discovery so that both sources go through the same
  // ByAnotherAuthor test. The repository id comes from the address, the other fields from the
  // record.
  PRDiscovery d;
  d.RepositoryID = PRRepositoryID(address);
  d.HeadRepositoryID = rec->HeadRepositoryID;
  d.Head = rec->Head;
  d.Author = rec->Author;
  d.CreatedAt = rec->CreatedAt;
  return ByAnotherAuthor(address, &d, own, handoff);
}

}  // namespace kesh::outputs
