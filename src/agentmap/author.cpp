/*
 * Builds a prompt from the roster and excerpts, has the runtime answer it, and turns that answer
 * into a ranked map or a refusal. Author passes the prompt and a judge to askUntilAccepted; the
 * judge parses one answer and runs Validate, and an empty string from it means accepted. Validate
 * settles the agents first, then the relations, then the diagnostics and the owner node, and calls
 * rank last because ranks depend on the finished nodes and relations. Citations go through
 * resolveSources, which hashes the cited lines from the text in the closure. The functions share
 * no state beyond their arguments.
 */
#include "agentmap/author.h"

#include "agentmap/abstract_record.h"

#include <algorithm>
#include <deque>
#include <functional>
#include <set>
#include <utility>

#include "base/hash.h"
#include "base/strconv.h"
#include "base/strings.h"
#include "base/utf8.h"
#include "builtins/builtins.h"
#include "runtimes/failure.h"

namespace kesh::agentmap {

namespace {


// The keys here must match the JSON names of the Authored records, and the three kinds must match
// those Validate accepts. The 256 bytes for a label repeat kMaxLabelBytes, so change the two
// together.
constexpr std::string_view kMapPromptShape = R"(OUTPUT SHAPE
{
  "owner_node": {
    "summary": "one sentence about what the human decides",
    "sources": [{"path": "a file from the excerpts", "start_line": 12, "end_line": 14}]
  },
  "relations": [
    {
      "from": "an id from the roster",
      "to": "an id from the roster, or the owner's id",
      "kind": "handoff|approval|prohibited",
      "label": "what moves or is forbidden, at most 256 bytes",
      "sources": [{"path": "a file from the excerpts", "start_line": 30, "end_line": 31}]
    }
  ],
  "diagnostics": [
    {
      "code": "unresolved_reference",
      "message": "what the instructions claim that could not be resolved",
      "sources": [{"path": "a file from the excerpts", "start_line": 7, "end_line": 7}]
    }
  ]
}
)";

// Rule 2's limit of 8 is kMaxCitations written out, and rule 6 describes the drop that Validate
// performs; the text has to follow when either changes. Rule 6 also says the ids are "above", so
// Prompt must print the roster and the owner's id before these rules.
constexpr std::string_view kMapPromptRules = R"(THE RULES
1. "handoff" is work moving from one agent to another; "approval" is an agent needing the human; "prohibited" is the instructions saying a route does not exist, and a prohibited relation always has a label.
2. Every relation needs at least one citation and at most 8. A relation you cannot cite is left out.
3. A citation is a path from the excerpts and the line numbers shown beside its lines; those are the files' real line numbers. Any place of a line marked "also at" is a citation too.
4. The excerpts are the lines that name an agent, with one line either side, and each agent's opening block. A relation not stated in them is left out.
5. A file's heading says whose charter names it. Work filed by a skill is filed by the agent whose charter names that skill.
6. "from" and "to" take the ids exactly as written above. An agent outside the roster gets a diagnostic instead of an edge; an edge to an absent agent, or from an agent to itself, is dropped and reported.
7. Condense, never invent.
8. Give no ranks, no coordinates, no ids of your own and no "agents" list.
)";

// Lines first to last (counting from 1, within range) as they stand in the
// text: joined by the line feeds between them. Found without splitting the
// file, which a map may cite thousands of times.
std::string_view linesOf(std::string_view text, int64_t first, int64_t last) {
  // The range is a precondition: a first beyond the last line would make find return npos, and
  // adding 1 wraps that to 0, so the search would start over at the top of the text.
  size_t from = 0;
  for (int64_t n = 1; n < first; ++n) from = text.find('\n', from) + 1;
  size_t to = from;
  for (int64_t n = first; n <= last; ++n) {
    const size_t nl = text.find('\n', to);
    if (nl == std::string_view::npos) return text.substr(from);
    to = nl + 1;
  }
  return text.substr(from, to - 1 - from);
}

}  // namespace

// Prompt prints this id and Validate compares relation ends with it, so both must get it from here
// with the same repository id.
std::string OwnerID(std::string_view repository_id) {
  return "owner:" + std::string(repository_id);
}

std::string quote(std::string_view text) { return Quote(text); }

std::string Prompt(std::string_view repository_id, const Facts& facts) {
  std::string out =
      "You are reading EXCERPTS from one repository's AI-agent instructions and writing the map "
      "of how its agents work together, as a single JSON object. Output ONLY the JSON object: "
      "no prose, no code fences, and use no tools.\n\n";
  out +=
      "THE ROSTER IS FIXED. These are the agents this repository declares, with the ids you must "
      "use. Do not invent an id and do not add an agent.\n";
  for (const FactAgent& a : facts.roster) {
    out += "  - id: " + a.id + "   name: " + a.name;
    if (a.built_in) out += " (built into Kesh)";
    if (!TrimSpace(a.summary).empty()) {
      out += "   declared purpose: " + runtimes::OneLine(a.summary, kPurposeBytes);
    }
    out += '\n';
  }
  out += "\nThe human who owns this repository is a node too, with the id " +
         OwnerID(repository_id) +
         ". Include it in a relation only when the instructions say an agent needs the human "
         "(an approval, a gate, a sign-off); never invent one.\n\n";
  out += kMapPromptShape;
  out += '\n';
  out += kMapPromptRules;
  out += '\n';
  facts.renderExcerpts(out);
  out += "\nOutput ONLY the JSON object.\n";
  return out;
}

// Stops at the first bad citation and returns its refusal, so a caller gets either all the
// citations or none. An empty list succeeds with an empty result; a caller that requires a
// citation must check for that itself.
Result<std::vector<wire::RepositoryMapSource>> resolveSources(
    const filesByPath& files, const std::vector<AuthoredSource>& citations,
    std::string_view where) {
  std::vector<wire::RepositoryMapSource> out;
  if (citations.size() > kMaxCitations) {
    return Fail(refused(std::string(where) + " lists " + Itoa(int64_t(citations.size())) +
                        " sources; the limit is " + Itoa(kMaxCitations)));
  }
  for (const AuthoredSource& c : citations) {
    const std::string path = citedPath(c.path);
    auto file = files.find(path);
    if (file == files.end()) {
      return Fail(refused(std::string(where) + " points at " + quote(c.path) +
                          ", which is not one of the files you were shown"));
    }
    const std::string_view text = *file->second;
    // Lines are counted as line feeds plus one, so "a\nb\n" has 3 lines, the third one empty, and
    // an empty file has 1. linesOf counts the same way.
    const int64_t pieces = int64_t(std::count(text.begin(), text.end(), '\n')) + 1;
    const int64_t start = c.start_line;
    const int64_t end = c.end_line == 0 ? c.start_line : c.end_line;
    // This check is what makes the linesOf call below valid. With 10 lines, 10 to 10 passes, while
    // 0 to 3, 5 to 3 and 9 to 11 are refused.
    if (start < 1 || start > end || end > pieces) {
      return Fail(refused(std::string(where) + " cites lines " + Itoa(start) + "\u2013" +
                          Itoa(c.end_line) + " of " + std::string(path) + ", which has " +
                          Itoa(pieces) + " lines"));
    }
    // The hash covers the lines without the line feed after the last one. It is computed from the
    // file's text, and a hash in the answer is only compared with it, so the stored value never
    // comes from the model.
    const std::string hash = "sha256:" + Sha256Hex(linesOf(text, start, end));
    const std::string_view given = TrimSpace(c.content_sha256);
    if (!given.empty() && given != hash) {
      return Fail(refused(std::string(where) + " gives a content_sha256 for " + std::string(path) +
                          " that does not match those lines"));
    }
    out.push_back({std::string(path), start, end, hash});
  }
  return out;
}

// Tries three cuts in turn: after the last sentence end in the limit, at the last blank, and at
// the byte limit. Text that already fits comes back untouched, without trimming.
std::string clipSummary(std::string_view text) {
  if (text.size() <= kMaxSummaryBytes) return std::string(text);
  auto blank = [](char c) { return c == ' ' || c == '\t' || c == '\n'; };
  size_t cut = 0;
  bool found = false;
  // The loop runs on after a match so that the last sentence end wins. In a 600 byte text with ".
  // " at 100 and at 450, cut ends as 451. Stopping one short of the limit keeps text[i + 1] within
  // the first 480 bytes. A line feed counts as a sentence end by itself.
  for (size_t i = 0; i + 1 < kMaxSummaryBytes; ++i) {
    const char c = text[i];
    if (((c == '.' || c == '!' || c == '?') && blank(text[i + 1])) || c == '\n') {
      cut = i + 1;
      found = true;
    }
  }
  if (found) return std::string(TrimSpace(text.substr(0, cut)));
  // Walks back from byte 479 to byte 1; byte 0 is left out because cutting there would give an
  // empty summary.
  for (size_t i = kMaxSummaryBytes; i-- > 1;) {
    if (blank(text[i])) return std::string(TrimSpace(text.substr(0, i)));
  }
  return std::string(TrimSpace(CutAtBytes(text, kMaxSummaryBytes)));
}

// Tarjan's algorithm folds each cycle into one component, which leaves a graph without cycles, and
// the longest path to a component is its rank. With A to B, B to A and B to C, A and B get 0 and C
// gets 1.
void rank(Map& map) {
  std::vector<std::string> ids;
  for (const wire::RepositoryMapAgent& a : map.agents) ids.push_back(a.id);
  // The owner goes in last, so agent i is node i and the owner, when present, is node n - 1. The
  // writes at the end rely on this.
  if (map.owner_node) ids.push_back(map.owner_node->id);
  const size_t n = ids.size();
  // The keys are views into the strings of ids, so ids must be complete before this is filled and
  // must not change afterwards.
  std::map<std::string_view, size_t> index;
  // Counting down lets a lower index overwrite a higher one: ids a, b, a leave a at 0. The later
  // duplicate then has no edges and gets rank 0.
  for (size_t i = n; i-- > 0;) index[ids[i]] = i;  // the first of a repeated id

  std::vector<std::vector<size_t>> next(n);
  for (const wire::RepositoryMapRelation& r : map.relations) {
    // A prohibited relation says that a route does not exist, so it must not push its target to a
    // deeper layer.
    if (r.kind == "prohibited") continue;
    auto from = index.find(r.from), to = index.find(r.to);
    if (from == index.end() || to == index.end()) continue;
    next[from->second].push_back(to->second);
  }

  // Tarjan's strongly connected components.
  constexpr size_t kUnseen = SIZE_MAX;
  std::vector<size_t> order(n, kUnseen), low(n, 0), comp(n, kUnseen);
  std::vector<bool> onStack(n, false);
  std::vector<size_t> stack;
  size_t counter = 0, comps = 0;
  // A std::function, because the lambda has to call itself by name. The recursion goes at most n
  // deep, since a node is visited once.
  std::function<void(size_t)> visit = [&](size_t v) {
    order[v] = low[v] = counter++;
    stack.push_back(v);
    onStack[v] = true;
    for (size_t w : next[v]) {
      if (order[w] == kUnseen) {
        visit(w);
        low[v] = std::min(low[v], low[w]);
      } else if (onStack[w]) {
        low[v] = std::min(low[v], order[w]);
      }
    }
    // Nothing reachable from v leads back to an earlier node on the stack, so v and everything
    // above it on the stack form one component.
    if (low[v] == order[v]) {
      size_t w;
      do {
        w = stack.back();
        stack.pop_back();
        onStack[w] = false;
        comp[w] = comps;
      } while (w != v);
      ++comps;
    }
  };
  for (size_t v = 0; v < n; ++v) {
    if (order[v] == kUnseen) visit(v);
  }

  // Longest path over the graph of components.
  std::vector<std::set<size_t>> succ(comps);
  std::vector<size_t> incoming(comps, 0);
  for (size_t v = 0; v < n; ++v) {
    for (size_t w : next[v]) {
      // The set lets parallel edges between two components count once. Counted twice, incoming
      // would be lowered only once below, never reach 0, and the component would keep out of the
      // queue.
      if (comp[v] != comp[w] && succ[comp[v]].insert(comp[w]).second) ++incoming[comp[w]];
    }
  }
  std::vector<int64_t> depth(comps, 0);
  std::deque<size_t> ready;
  for (size_t c = 0; c < comps; ++c) {
    if (incoming[c] == 0) ready.push_back(c);
  }
  // A component is queued once all its predecessors are done, so its depth is final when it is
  // taken. With A to B, B to C and A to C, C waits for B and gets 2, not 1.
  while (!ready.empty()) {
    const size_t c = ready.front();
    ready.pop_front();
    for (size_t s : succ[c]) {
      depth[s] = std::max(depth[s], depth[c] + 1);
      if (--incoming[s] == 0) ready.push_back(s);
    }
  }

  for (size_t i = 0; i < map.agents.size(); ++i) map.agents[i].rank = depth[comp[i]];
  if (map.owner_node) map.owner_node->rank = depth[comp[n - 1]];
}

// Problems end in one of two ways. A refusal rejects the whole answer, and its text goes back
// through the judge; a relation with an unknown end, or a note with a bad citation, costs only
// that item and the map still stands.
Result<Map> Validate(std::string_view repository_id, const std::vector<RosterEntry>& roster,
                     const Closure& closure, const Facts& facts, const Authored& answer) {
  // 1. The files read, and the ids that may be named.
  filesByPath files;
  // The map holds pointers into closure.Files, so the closure must stay unchanged while Validate
  // runs. For a repeated path the first file is kept.
  for (const File& f : closure.Files) files.emplace(f.Path, &f.Text);
  const std::string owner = OwnerID(repository_id);
  std::set<std::string, std::less<>> rosterIDs;
  for (const RosterEntry& e : roster) rosterIDs.insert(e.ID);
  auto known = [&](std::string_view id) { return id == owner || rosterIDs.contains(id); };

  // 2.
  if (roster.size() > kMaxMapAgents) {
    return Fail(refused("this repository declares " + Itoa(int64_t(roster.size())) +
                        " agents, more than the " + Itoa(kMaxMapAgents) + " a map can hold"));
  }

  // 3. The answer's own agents, a fallback only.
  std::map<std::string, const AuthoredAgent*, std::less<>> answered;
  for (const AuthoredAgent& a : answer.agents) {
    if (!rosterIDs.contains(a.id)) {
      return Fail(refused("the map names " + quote(a.id) +
                          ", which this repository does not declare; use only the agent ids you "
                          "were given"));
    }
    if (!answered.emplace(a.id, &a).second) {
      return Fail(refused("the map names " + quote(a.id) + " twice"));
    }
  }

  // 4.
  std::map<std::string, const FactHeader*, std::less<>> headers;
  for (const FactHeader& h : facts.headers) headers.emplace(h.agent, &h);

  // 5.
  Map m;
  m.schema = kMapSchema;
  m.repository_id = std::string(repository_id);
  m.source_count = closure.SourcesRead();

  // 6. One row per roster entry.
  for (const RosterEntry& e : roster) {
    const auto given = answered.find(e.ID);
    // The declared summary wins and is clipped to fit. The answer's summary is used only when that
    // one is empty, and it is refused when too long rather than cut, since the model can be asked
    // to condense it.
    std::string summary = clipSummary(TrimSpace(e.Summary));
    if (summary.empty() && given != answered.end()) {
      summary = std::string(TrimSpace(given->second->summary));
      if (summary.size() > kMaxSummaryBytes) {
        return Fail(refused("the summary for " + quote(e.ID) + " is " +
                            Itoa(int64_t(summary.size())) + " bytes; the limit is " +
                            Itoa(kMaxSummaryBytes) + " \u2014 condense it"));
      }
    }
    std::vector<AuthoredSource> cited;
    // The agent's own header is the preferred citation, and the first header for an id is the one
    // kept. With neither a header nor an answered entry, the row has no sources, which is allowed.
    if (auto h = headers.find(e.ID); h != headers.end()) {
      cited.push_back({h->second->path, h->second->start_line, h->second->end_line, ""});
    } else if (given != answered.end()) {
      cited = given->second->sources;
    }
    KESH_ASSIGN_OR_RETURN(std::vector<wire::RepositoryMapSource> sources,
                          resolveSources(files, cited, "the citation for " + quote(e.ID)));
    wire::RepositoryMapAgent row;
    row.id = e.ID;
    row.name = e.Name;
    if (e.BuiltIn) {
      if (const builtins::Agent* b = builtins::Of(e.Name)) row.built_in = std::string(b->Name);
    }
    row.summary = std::move(summary);
    row.sources = std::move(sources);
    m.agents.push_back(std::move(row));
  }

  // 7.
  if (answer.relations.size() > kMaxMapRelations) {
    return Fail(refused("the map has " + Itoa(int64_t(answer.relations.size())) +
                        " relations, more than the " + Itoa(kMaxMapRelations) +
                        " a map can hold"));
  }

  // 8. Names and roster aliases that stand for an id; "" marks one two ids claim.
  std::map<std::string, std::string, std::less<>> spelling;
  for (const RosterEntry& e : roster) {
    std::vector<std::string_view> names = {e.Name};
    for (const std::string& a : e.Aliases) names.push_back(a);
    for (std::string_view name : names) {
      std::string s = ToLower(TrimSpace(name));
      if (s.empty()) continue;
      auto [it, added] = spelling.emplace(std::move(s), e.ID);
      // Once cleared, an entry stays ambiguous, because the empty string differs from a later
      // agent's id too. If one agent is named "Reviewer" and another has the alias "reviewer",
      // neither spelling resolves. An agent whose alias repeats its own name causes no clash.
      if (!added && it->second != e.ID) it->second.clear();
    }
  }
  auto resolve = [&](std::string_view text) -> std::optional<std::string> {
    // Exact ids are tried first, so an id wins over another agent's name spelled the same way.
    if (known(text)) return std::string(text);
    auto it = spelling.find(ToLower(TrimSpace(text)));
    if (it == spelling.end() || it->second.empty()) return std::nullopt;
    return it->second;
  };

  // 9. The relations.
  std::vector<wire::RepositoryMapDiagnostic> dropped;
  bool ownerCited = false;
  for (size_t i = 0; i < answer.relations.size(); ++i) {
    const AuthoredEdge& r = answer.relations[i];
    const std::string where = "relation " + Itoa(int64_t(i + 1));
    const std::optional<std::string> from = resolve(r.from), to = resolve(r.to);
    std::string why;
    if (!from || !to) {
      why = where + " joins " + quote(r.from) + " to " + quote(r.to) +
            ", and one of those is not an agent this repository declares";
    } else if (*from == *to) {
      why = where + " joins " + quote(r.from) + " to itself";
    }
    // This comes before the checks on kind, label and citations, so a relation that will not be
    // drawn cannot get the answer refused for those. If its citation does not resolve, the
    // diagnostic simply goes without sources.
    if (!why.empty()) {
      wire::RepositoryMapDiagnostic d;
      d.code = "dropped_relation";
      d.message = why + ", so it is not drawn.";
      if (auto s = resolveSources(files, r.sources, "a dropped relation's citation")) {
        d.sources = std::move(*s);
      }
      dropped.push_back(std::move(d));
      continue;
    }
    if (r.kind != "handoff" && r.kind != "approval" && r.kind != "prohibited") {
      return Fail(refused(where + " has kind " + quote(r.kind) +
                          "; the kinds are handoff, approval and prohibited"));
    }
    const std::string label(TrimSpace(r.label));
    if (label.size() > kMaxLabelBytes) {
      return Fail(
          refused(where + "'s label is longer than " + Itoa(kMaxLabelBytes) + " bytes"));
    }
    if (r.kind == "prohibited" && label.empty()) {
      return Fail(refused(where +
                          " is prohibited and has no label; a prohibition nobody can read is "
                          "worse than no edge"));
    }
    if (r.sources.empty()) {
      return Fail(refused(where +
                          " has no citation; every relation must quote the lines that declare "
                          "it"));
    }
    KESH_ASSIGN_OR_RETURN(std::vector<wire::RepositoryMapSource> sources,
                          resolveSources(files, r.sources, where + "'s citation"));
    if (*from == owner || *to == owner) ownerCited = true;
    // The id keeps the relation's place in the answer, so drops leave gaps: with the second of
    // three dropped, the map has r1 and r3, and the diagnostic speaks of "relation 2".
    m.relations.push_back({"r" + Itoa(int64_t(i + 1)), *from, *to, r.kind, label,
                           std::move(sources)});
  }

  // 10. Diagnostics: dropped, the answer's own, bounds, missing files.
  m.diagnostics = std::move(dropped);
  for (const AuthoredNote& note : answer.diagnostics) {
    const std::string_view code = TrimSpace(note.code), message = TrimSpace(note.message);
    if (code.empty() || message.empty()) continue;
    wire::RepositoryMapDiagnostic d;
    d.code = std::string(code);
    d.message = std::string(message);
    // A note whose citation fails is kept without sources instead of refusing the answer.
    if (auto s = resolveSources(files, note.sources, "a diagnostic's citation")) {
      d.sources = std::move(*s);
    }
    m.diagnostics.push_back(std::move(d));
  }
  for (const std::string* bound : {&closure.Bounded, &facts.bounded}) {
    if (bound->empty()) continue;
    wire::RepositoryMapDiagnostic d;
    d.code = "closure_bounded";
    d.message = *bound + " \u2014 the map may be missing relations declared below that point.";
    m.diagnostics.push_back(std::move(d));
  }
  for (const std::string& path : closure.Missing) {
    wire::RepositoryMapDiagnostic d;
    d.code = "missing_input";
    d.message = path + " is referenced by this repository's instructions and is not there.";
    m.diagnostics.push_back(std::move(d));
  }

  // 11. The owner, only when a kept relation touches it.
  if (ownerCited) {
    wire::RepositoryMapOwnerNode node;
    node.id = owner;
    node.label = "You";
    if (answer.owner_node) {
      node.summary = std::string(TrimSpace(answer.owner_node->summary));
      if (node.summary.size() > kMaxSummaryBytes) {
        return Fail(refused("the owner node's summary is longer than " +
                            Itoa(kMaxSummaryBytes) + " bytes"));
      }
      if (auto s = resolveSources(files, answer.owner_node->sources, "the owner node's citation")) {
        node.sources = std::move(*s);
      }
    }
    m.owner_node = std::move(node);
  }

  // 12.
  rank(m);
  return m;
}

Result<Map> Author(const Context& ctx, const Runner& run, const runtimes::Choice& choice,
                   std::string_view repository_id, const std::vector<RosterEntry>& roster,
                   const Closure& closure, const Facts& facts, const Clock& clock) {
  if (roster.empty()) return Fail(Code::kFailedPrecondition, std::string(kNothingToAuthor));
  Map accepted;
  // Each call parses into a fresh Authored, so a second answer inherits nothing from a refused
  // one. accepted is written only after Validate succeeds.
  const Judge judge = [&](std::string_view object) {
    Authored answer;
    if (std::string no = readAnswer(object, answer); !no.empty()) return no;
    Result<Map> m = Validate(repository_id, roster, closure, facts, answer);
    if (!m) return m.error().text();
    accepted = std::move(*m);
    return std::string();
  };
  KESH_TRY(askUntilAccepted(ctx, run, choice, Prompt(repository_id, facts), kMapRefusedTwice,
                            judge, clock));
  return accepted;
}

}  // namespace kesh::agentmap
