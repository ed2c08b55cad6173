/*
 * Turns the facts of a repository into one question for a runtime and lets an answer through only
 * when its citations bear it out. AuthorAliases builds the prompt once and hands over a judge that
 * decodes each answer and runs ValidateAliases on it; the refusal text doubles as the message to
 * the model. The prompt and the table of citable lines are built from the same facts, so the line
 * numbers the model reads are ones it can cite. Saving is a separate call left to the caller.
 */
#include "agentmap/aliases.h"

#include <set>
#include <utility>

#include "agentmap/author.h"
#include "agentmap/folder.h"
#include "base/strconv.h"
#include "base/strings.h"

namespace kesh::agentmap {

namespace {

// White-space runs made one blank, lower-cased.
std::string aliasSpelling(std::string_view s) { return ToLower(Join(Fields(s), " ")); }

// These keys are the ones the answer is decoded by, so a key renamed here must be renamed in the
// records too.
constexpr std::string_view kAliasShape = R"(OUTPUT SHAPE
{
  "aliases": [
    {
      "alias": "the other name, written exactly as the line writes it",
      "agent": "an id from the list above",
      "sources": [{"path": "a file from the blocks below", "line": 3}]
    }
  ]
}
)";

// ValidateAliases enforces rules 4 and 5; the others are only asked of the model, so an answer
// that breaks them can still be accepted.
constexpr std::string_view kAliasRules = R"(THE RULES
1. An empty list is the ordinary answer: {"aliases": []} is complete. Most repositories use only the names given above; do not go looking for names nobody declared.
2. An alias is another name for the agent, something that could stand where its name stands. A description of what it does, a job title, a team, a tool it uses or a heading is not one.
3. Give only a name that a block declares for the agent whose block it is.
4. Write the alias exactly as the line writes it, and cite that line. An answer whose words are not on a cited line is refused.
5. No alias may already be another agent's name or id, and no name goes to two agents.
6. A name, not a sentence.
7. Give the form the rest of the instructions actually use. When both the full form and a short one are used, give one entry for each, both for the same agent.
)";

}  // namespace

// The view returned points into byPath and is good only while this object lives unchanged.
std::optional<std::string_view> lineTexts::at(const AbstractSource& citation) const {
  std::string_view path = TrimSpace(citation.path);
  // Only one "./" goes: "./docs/a.md" finds docs/a.md, but "././docs/a.md" finds nothing.
  if (HasPrefix(path, "./")) path.remove_prefix(2);
  auto file = byPath.find(path);
  if (file == byPath.end()) return std::nullopt;
  auto line = file->second.find(citation.line);
  if (line == file->second.end()) return std::nullopt;
  return std::string_view(line->second);
}

lineTexts lineTextsOf(const Facts& facts) {
  lineTexts out;
  for (const FactHeader& h : facts.headers) {
    auto& lines = out.byPath[h.path];
    int64_t n = h.start_line;
    for (const std::string& piece : Split(h.text, "\n")) {
      if (n > h.end_line) break;
      // Here and below emplace leaves an existing entry alone, so blocks must be entered before
      // fact lines for a block's own text to win.
      lines.emplace(n++, piece);
    }
  }
  for (const FactLine& l : facts.lines) {
    out.byPath[l.path].emplace(l.line, l.text);
    for (const FactWhere& w : l.also_at) out.byPath[w.path].emplace(w.line, l.text);
  }
  return out;
}

std::string AliasPrompt(const Facts& facts) {
  std::string out =
      "You are reading the OPENING BLOCK of each instruction file in one repository's set of AI "
      "agents. Answer one question only: does a block give its agent ANOTHER NAME that the rest "
      "of the instructions then use for it? Output ONLY the JSON object: no prose, no code "
      "fences, and use no tools.\n\n";
  out += "THE AGENTS ARE FIXED. These are the ids and names this repository declares.\n";
  // Ids are printed exactly as declared because an answer's agent is later compared without
  // trimming or folding case.
  for (const FactAgent& a : facts.roster) out += "  - id: " + a.id + "   name: " + a.name + "\n";
  out += '\n';
  out += kAliasShape;
  out += '\n';
  out += kAliasRules;
  out += "\nTHE OPENING BLOCKS\n";
  const Attribution attr = facts.attribution();
  for (const FactHeader& h : facts.headers) {
    out += '\n';
    out += h.renderNumbered(attr);
  }
  out += "\nOutput ONLY the JSON object.\n";
  return out;
}

// The first broken rule ends the check, so the model gets one sentence about one fault and no part
// of the answer is kept.
Result<std::vector<FactAlias>> ValidateAliases(const Facts& facts, const AuthoredAliases& answer) {
  std::set<std::string, std::less<>> declared;
  std::map<std::string, std::string, std::less<>> taken;  // spelling → id
  for (const FactAgent& a : facts.roster) {
    declared.insert(a.id);
    // Ids and names share one table, so an alias equal to either is refused, even when it is the
    // agent's own.
    taken[aliasSpelling(a.id)] = a.id;
    if (std::string name = aliasSpelling(a.name); !name.empty()) taken[name] = a.id;
  }
  const lineTexts lines = lineTextsOf(facts);

  std::vector<FactAlias> out;
  std::map<std::string, std::string, std::less<>> given;  // spelling → agent
  for (size_t i = 0; i < answer.aliases.size(); ++i) {
    const FactAlias& a = answer.aliases[i];
    const std::string where = "alias " + Itoa(int64_t(i + 1));
    const std::string alias(TrimSpace(a.alias));
    if (alias.empty()) return Fail(refused(where + " is empty"));
    if (!declared.contains(a.agent)) {
      return Fail(refused(where + ", " + quote(alias) + ", is given to " + quote(a.agent) +
                          ", which this repository does not declare; use only the agent ids you "
                          "were given"));
    }
    // Used only as a key: "CODE  reviewer" becomes "code reviewer" and meets the name "Code
    // Reviewer", while the result keeps the model's spelling.
    const std::string spelling = aliasSpelling(alias);
    if (auto t = taken.find(spelling); t != taken.end()) {
      return Fail(refused(where + " is " + quote(alias) + ", which is already the name or id of " +
                          quote(t->second) + "; an alias has to be a DIFFERENT name"));
    }
    if (auto g = given.find(spelling); g != given.end()) {
      // A repeat for the same agent is dropped before its citations are looked at, so it passes
      // even with none; the first entry stays.
      if (g->second == a.agent) continue;
      return Fail(refused("the alias " + quote(alias) + " is given to both " + quote(g->second) +
                          " and " + quote(a.agent) +
                          "; one alias names one agent, or it is not an alias"));
    }
    if (a.sources.empty()) {
      return Fail(refused(where + ", " + quote(alias) +
                          ", has no citation; cite the line that declares it"));
    }
    if (a.sources.size() > kMaxCitations) {
      return Fail(refused(where + " lists " + Itoa(int64_t(a.sources.size())) +
                          " citations; the limit is " + Itoa(int64_t(kMaxCitations))));
    }
    // Case is folded but inner blanks are not, so an alias with two blanks does not match a line
    // that has one.
    const std::string lower = ToLower(alias);
    bool written = false;
    // Each citation must exist but only one has to contain the alias. The loop does not stop at a
    // match, so a bad citation after a good one still refuses the answer.
    for (const AbstractSource& s : a.sources) {
      std::optional<std::string_view> text = lines.at(s);
      if (!text) {
        return Fail(refused(where + " cites " + s.path + ":" + Itoa(s.line) +
                            ", which is not one of the lines you were shown"));
      }
      if (Contains(ToLower(*text), lower)) written = true;
    }
    if (!written) {
      return Fail(refused(where + " is " + quote(alias) +
                          ", and none of the lines it cites contains those words; cite the line "
                          "the name is actually written on"));
    }
    given.emplace(spelling, a.agent);
    out.push_back({alias, a.agent, a.sources});
  }
  return out;
}

Result<std::vector<FactAlias>> AuthorAliases(const Context& ctx, const Runner& run,
                                             const runtimes::Choice& choice, const Facts& facts,
                                             const Clock& clock) {
  if (facts.roster.empty() || facts.headers.empty()) return std::vector<FactAlias>{};
  std::vector<FactAlias> accepted;
  const Judge judge = [&](std::string_view object) {
    // Decoded into a new record on each attempt, so nothing from a refused answer carries over. An
    // empty string returned from here means accepted.
    AuthoredAliases answer;
    if (std::string no = readAnswer(object, answer); !no.empty()) return no;
    Result<std::vector<FactAlias>> got = ValidateAliases(facts, answer);
    if (!got) return got.error().text();
    // Set only on acceptance and read only after the call below succeeds.
    accepted = std::move(*got);
    return std::string();
  };
  KESH_TRY(askUntilAccepted(ctx, run, choice, AliasPrompt(facts), kAliasesRefusedTwice, judge,
                            clock));
  return accepted;
}

// The folder is chosen by the record's own repository_id, so that field must be filled in first.
Status SaveAliases(std::string_view state_dir, const StoredAliases& stored) {
  return save(state_dir, stored.repository_id, kAliasesFile, stored);
}

}  // namespace kesh::agentmap
