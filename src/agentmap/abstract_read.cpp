/*
 * Asks a model runtime to turn a repository's agents and relations into one Abstract, and returns
 * a record holding either the new reading or the earlier one with a reason. DeriveAbstract loads
 * the stored record, takes its abstract as the anchor, sets one budget for all the work and calls
 * abstractRead. That builds the prompt, runs each call through askAbstractOnce and judges the
 * answer; a refused first answer is asked for again with the refusal in hand. If an anchored
 * reading fails for a reason other than time, one more try follows without the anchor. Calls share
 * the enclosing deadline, so time used by one is lost to the next.
 */
#include "agentmap/abstract_read.h"

#include <algorithm>
#include <vector>

#include "agentmap/abstract_record.h"
#include "agentmap/abstract_validate.h"
#include "agentmap/author.h"
#include "base/strconv.h"
#include "base/strings.h"
#include "runtimes/failure.h"
#include "runtimes/purposes.h"

namespace kesh::agentmap {

namespace {

// Ends with the heading of the agent list, because AbstractPrompt appends the roster lines
// directly after it.
constexpr std::string_view kAbstractOpening =
    "You are organising ONE software repository's AI-agent instructions into a picture a person "
    "can read, written as a single JSON object. Output ONLY that object: no prose, no code "
    "fences, and use no tools. You are not reading the repository: everything you may use "
    "follows (the agents the repository declares, the relations a previous step extracted, and "
    "the instruction lines they came from). Your job is to say what they mean together: which "
    "agents do the same kind of work, in what order work moves through them, which movements a "
    "reader must see and which are detail.\n\n"
    "THE AGENTS ARE FIXED. Use these ids, naming every one exactly once; add none and invent "
    "none.\n";

constexpr std::string_view kAbstractCoverReminder =
    "  Before you answer, make sure every one of these ids is listed exactly once in some\n"
    "  \"covers\": hand-offs inside flows, approvals inside an agent's \"gates\" list and\n"
    "  prohibitions inside an agent's \"notes\" list. A missing id is the most common reason\n"
    "  an answer is refused.\n";

constexpr std::string_view kAbstractSameQuestion =
    "ANOTHER READER IS BEING ASKED THIS EXACT QUESTION FROM THIS EXACT INPUT\n"
    "The two answers must match in shape: the same roles under the same names, the same agents "
    "in each, the same order, the same flows, the same tiers. The words inside a description, a "
    "label, a routing condition or a sentence may differ. Every choice about the shape has a "
    "most obvious answer; give that one.\n";

// This text goes to the model as it stands. The sample spine shows only "order"; the alternative,
// "absent", is introduced by rule 4 alone, so the two texts have to be changed together.
constexpr std::string_view kAbstractShape = R"(OUTPUT SHAPE
{
  "roles": [
    {"id": "review", "name": "review", "description": "what this kind of work is",
     "sources": [{"path": "a file shown below", "line": 12}]}
  ],
  "agents": [
    {"id": "an id from the list", "role": "a role id, or unclassified",
     "sentence": "one full sentence from the lines about this agent",
     "gates": [{"short": "owner signs off", "label": "the full sentence", "covers": ["r2"],
                "sources": [{"path": "a file shown below", "line": 30}]}],
     "notes": [{"text": "what does not happen", "covers": ["r3"],
                "sources": [{"path": "a file shown below", "line": 31}]}],
     "aliases": ["another spelling the lines use"]}
  ],
  "spine": {"order": ["a role id", "another role id"]},
  "flows": [
    {"from": "an id from the list", "to": ["an id from the list"],
     "tier": "primary|secondary|detail", "label": "what moves",
     "routing": [{"to": "an id from the list", "when": "when work goes there"}],
     "covers": ["r1"], "sources": [{"path": "a file shown below", "line": 40}]}
  ],
  "primary_reason": "",
  "unresolved": [{"text": "a name addressed as an agent that is nobody on the list",
                  "sources": [{"path": "a file shown below", "line": 7}]}],
  "contradictions": [{"message": "two lines that cannot both be true",
                      "sources": [{"path": "a file shown below", "line": 8}]}]
}
)";

// The limits here (8 primary flows, 8 citations, three words) are plain text and not built from
// constants, so a limit changed in code does not reach the model until it is changed here as well.
// An example for the end of rule 7: an approval from the owner to an agent belongs to that agent,
// the "to", because the owner is not one of the listed agents.
constexpr std::string_view kAbstractRules = R"(THE RULES
1. Roles are the kinds of work: as few as the lines support, two to five for most repositories; a role per agent is not an abstraction. The name is a quotation: the shortest phrase in the lines that names the kind of work, copied word for word; among several, the one on the most lines, then the shorter, then the one on the earliest line; at most three words, lower case. Everything else goes into "description", which nobody compares.
2. Every agent gets exactly one role, or "unclassified" when the lines say too little to place it; every declared role has at least one agent.
3. "sentence" is one full sentence taken from the lines, not abbreviated and not ending in an ellipsis or any other mark meaning there was more.
4. The spine is the order work moves through the roles, decided by the relations of kind "handoff": when they chain the roles together, "order" lists every declared role once in the order they reach it; when they do not (no hand-offs between roles, or only one or two among many roles), "absent" gives one sentence saying why. Exactly one of the two, never both; no invented order.
5. Flows carry the hand-offs, exactly one flow per source: all hand-offs leaving one agent go into that agent's single flow, every agent they reach is listed in its "to", and an agent without an outgoing hand-off has no flow. Two flows with the same "from", a flow covering a relation that does not run from its "from" to one of its "to", and a "from" inside its own "to" are refused. A flow with more than one target is a fan and must carry "routing", one entry per target saying when work goes to that one rather than another.
6. The tier is decided by counting: with 8 flows or fewer in total every flow is "primary"; with more, the 8 that cover the most relations are "primary" (ties broken by more targets first, then by the "from" id in alphabetical order) and every other flow is "secondary"; "detail" is used for none. A departure needs a top-level "primary_reason" of one sentence.
7. A relation of kind "approval" is not a flow but one entry of the agent's "gates", written at two lengths: "label" the full sentence, "short" the shortest phrase a reader takes in at a glance (at most three words, in the language of the lines, preferring a count where the lines give one); every "short" of the answer is written in one form (all counts, or all noun phrases, or all the same verb form). A relation of kind "prohibited" is one entry of the agent's "notes", saying what does not happen. The agent a relation belongs to is its "from" when that is one of the listed ids, and otherwise its "to".
8. Every relation is covered exactly once: each flow, gate and note lists in "covers" the relation ids it accounts for, at least one.
9. "aliases" are the other spellings the lines use for the agent (a persona name, an abbreviation, a translation); leave the list out when there are none.
10. "unresolved" lists every name the lines address as though it were an agent and that is nobody on the list; "contradictions" two lines that cannot both be true; both may be empty, neither invented.
11. Every item cites the lines behind it as "path" and "line", using a path and line number shown below, at most 8 per item; every place listed for a line marked "also at" counts; a line not shown may not be cited.
12. Condense, never invent: no ranks, no coordinates, no agent id of your own, no relation not given.
13. A relation id is data, never a word: it belongs in "covers" lists and nowhere else, since the ids are rewritten every time the repository is read.
)";

constexpr std::string_view kAnchorOpening =
    "THIS REPOSITORY HAS BEEN READ BEFORE. Here is the whole of what that reading said. It is "
    "not binding and not necessarily right, but somebody may have read that picture, so all of "
    "it should come back (the groupings, the names, the order and the words) unless the lines "
    "now given contradict it. Reaching for a better word, a tidier grouping or a more insightful "
    "order is exactly what you must not do.\n\n";

// Asks for fresh role ids because anchorBlock shows the earlier roles by name only, leaving the
// model no old ids to repeat.
constexpr std::string_view kAnchorClosing =
    "\nUse role ids of your own; it is the members, the names, the order and the wording that "
    "should come back. Where the lines now make one of them wrong, change it; where what changed "
    "is the shape (who is in which grouping, the order, or which flows there are), write a "
    "top-level \"changed_because\" saying in one sentence what in the lines contradicted the "
    "earlier reading. A change of shape with nothing said about it is refused.\n\n"
    "Output ONLY the JSON object.\n";

// One byte limit for the stored descriptions, sentences and labels, so that an earlier answer
// cannot swell the next prompt without bound through any one of them.
std::string anchorLine(std::string_view text) { return runtimes::OneLine(text, kAnchorTextBytes); }

// Writes one grouping and its members. The agents are sorted by id, so the order in which the
// earlier answer listed them does not alter the text; the vector is taken by value, which leaves
// the caller's own order alone. A blank description or sentence drops its separator too.
void anchorEntry(std::string& out, std::string_view name, std::string_view description,
                 std::vector<const AbstractAgent*> agents) {
  out += "  - " + quote(name);
  if (!TrimSpace(description).empty()) out += " \u2014 " + anchorLine(description);
  out += '\n';
  std::sort(agents.begin(), agents.end(),
            [](const AbstractAgent* x, const AbstractAgent* y) { return x->id < y->id; });
  for (const AbstractAgent* g : agents) {
    out += "      " + g->id;
    if (!TrimSpace(g->sentence).empty()) out += ": " + anchorLine(g->sentence);
    out += '\n';
  }
}

// The pointers lead into a.agents, so they hold only while that Abstract is alive and its agent
// list is unchanged.
std::vector<const AbstractAgent*> agentsOfRole(const Abstract& a, std::string_view role) {
  std::vector<const AbstractAgent*> out;
  for (const AbstractAgent& g : a.agents)
    if (g.role == role) out.push_back(&g);
  return out;
}

// Time grows with the prompt in whole blocks, rounded up: an exactly full block counts as one, a
// single byte more makes two, and an empty prompt gets the base alone.
Duration budgetFor(size_t bytes) {
  const size_t blocks = (bytes + kAbstractBlockBytes - 1) / kAbstractBlockBytes;
  // The ceiling is reached long before the product could overflow.
  const Duration d = kAbstractBase + kAbstractPerBlock * int64_t(std::min<size_t>(blocks, 1000));
  return std::min(d, kAbstractCeiling);
}

// One runner call under its own child deadline.
Result<std::string> askAbstractOnce(const Context& ctx, const Runner& run,
                                    const runtimes::Choice& choice, const std::string& prompt,
                                    const Clock& clock) {
  auto [bound, usable] = childDeadline(ctx, prompt.size(), clock);
  // Returned before the runner is started. The callers look for this particular error to tell a
  // spent budget from a runner that failed, and do not ask again after it.
  if (!usable) return Fail(ErrAbstractOutOfTime);
  auto [bounded, cancel] = WithTimeout(ctx, bound, clock);
  Result<std::string> got = run(bounded, choice, prompt);
  // Released only once run has returned, since run works under this context.
  cancel();
  return got;
}

}  // namespace

// DeriveAbstract asks for its budget through this variable and not through the function, so
// assigning another function here replaces the budget for its later calls.
AbstractBudgetFunc abstractBudget = AbstractBudget;

// Builds the question in a fixed order: agents, owner, relations, output shape, rules, excerpts.
// It calls no runtime, which lets AbstractBudget build the same text just to measure it.
std::string AbstractPrompt(std::string_view repository_id, const Facts& facts, const Map& flat) {
  std::string out(kAbstractOpening);
  for (const FactAgent& a : facts.roster) {
    out += "  - id: " + a.id + "   name: " + a.name;
    if (!TrimSpace(a.summary).empty()) {
      out += "   declared purpose: " + runtimes::OneLine(a.summary, kAbstractPurposeBytes);
    }
    out += '\n';
  }
  // The owner's id has to be explained because relations may name it as an end although it is
  // missing from the roster above; otherwise the model might list it as an agent.
  out += "\nThe human who owns this repository is a node too, with the id " +
         OwnerID(repository_id) +
         ". It is not an agent: it gets no entry in \"agents\" and no role.\n\n"
         "THE RELATIONS ARE FIXED. Account for every one of them exactly once: none twice, none "
         "left out.\n";
  // Says outright that the list is empty, so that the demand to account for every relation is not
  // left hanging.
  if (flat.relations.empty()) out += "  (there are none)\n";
  int64_t handoffs = 0, approvals = 0, prohibited = 0;
  for (const wire::RepositoryMapRelation& r : flat.relations) {
    out += "  " + r.id + "  " + r.kind + "  " + r.from + " -> " + r.to;
    if (!TrimSpace(r.label).empty()) {
      out += "  " + quote(runtimes::OneLine(r.label, kAbstractRelationLabelBytes));
    }
    for (const wire::RepositoryMapSource& s : r.sources) {
      out += "\n        stated at " + s.path + ":" + Itoa(s.start_line);
      if (s.end_line > s.start_line) out += "-" + Itoa(s.end_line);
    }
    out += '\n';
    if (r.kind == "handoff") ++handoffs;
    if (r.kind == "approval") ++approvals;
    if (r.kind == "prohibited") ++prohibited;
  }
  // The totals give the model numbers to check its "covers" lists against; without relations both
  // they and the reminder would be pointless.
  if (!flat.relations.empty()) {
    out += "\n  That is " + Itoa(int64_t(flat.relations.size())) + " relations in total: " +
           Itoa(handoffs) + " of kind \"handoff\", " + Itoa(approvals) +
           " of kind \"approval\" and " + Itoa(prohibited) + " of kind \"prohibited\".\n";
    out += kAbstractCoverReminder;
  }
  out += '\n';
  out += kAbstractSameQuestion;
  out += '\n';
  out += kAbstractShape;
  out += '\n';
  out += kAbstractRules;
  out += '\n';
  // The excerpts come after the rules because shape and rules speak of files and lines "shown
  // below". The demand for bare JSON is then repeated, so that it is the last thing read when no
  // anchor follows.
  facts.renderExcerpts(out);
  out += "\nOutput ONLY the JSON object.\n";
  return out;
}

// Retells the earlier reading for the model. It gives an empty string when there is none or when
// it has no roles, so callers can append the result without a check.
std::string anchorBlock(const Abstract* previous) {
  if (previous == nullptr || previous->roles.empty()) return "";
  const Abstract& a = *previous;
  std::string out(kAnchorOpening);
  for (const AbstractRole& role : a.roles) {
    anchorEntry(out, role.name, role.description, agentsOfRole(a, role.id));
  }
  // Agents without a role belong to no entry of a.roles, so the loop above misses them; left out,
  // they would be absent from what the opening calls the whole of the earlier reading.
  if (std::vector<const AbstractAgent*> loose = agentsOfRole(a, kUnclassified); !loose.empty()) {
    anchorEntry(out, kUnclassified, "", std::move(loose));
  }
  out += "\n  order: ";
  if (!a.spine.order.empty()) {
    for (size_t i = 0; i < a.spine.order.size(); ++i) {
      if (i > 0) out += " -> ";
      // The spine stores role ids, but the model sees only names here, so each id is looked up. An
      // order of ids "a" and "b", named "plan" and "review", reads as plan -> review.
      auto it = std::find_if(a.roles.begin(), a.roles.end(),
                             [&](const AbstractRole& r) { return r.id == a.spine.order[i]; });
      if (it != a.roles.end()) out += it->name;
    }
  } else {
    out += "none was stated";
    if (!TrimSpace(a.spine.absent).empty()) out += " \u2014 " + anchorLine(a.spine.absent);
  }
  out += '\n';
  if (!a.flows.empty()) {
    out += "\n  what moves:\n";
    // Only the sender and the label are retold, since the wording is what should come back; who
    // reaches whom is already in the relations of the prompt.
    for (const AbstractFlow& f : a.flows) {
      if (TrimSpace(f.label).empty()) continue;
      out += "      " + f.from + ": " + anchorLine(f.label) + "\n";
    }
  }
  out += kAnchorClosing;
  return out;
}

// Measures the prompt together with the anchor, as abstractRead joins them for the first call.
// DeriveAbstract spends the result on the whole derivation, later tries included, not on each
// call.
Duration AbstractBudget(std::string_view repository_id, const Facts& facts, const Map& flat,
                        const Abstract* anchor) {
  return budgetFor(AbstractPrompt(repository_id, facts, flat).size() + anchorBlock(anchor).size());
}

// Gives the time for one call and whether starting it is worthwhile. Without an outer deadline the
// size of the prompt decides, and the call may go ahead. With one, the call gets all that is left,
// and the flag is false once that falls below the floor; exactly the floor still counts as enough.
std::pair<Duration, bool> childDeadline(const Context& ctx, size_t prompt_bytes,
                                        const Clock& clock) {
  const std::optional<Time> deadline = ctx.Deadline();
  if (!deadline) return {budgetFor(prompt_bytes), true};
  const Duration left = *deadline - clock.Now();
  return {left, left >= kAbstractChildFloor};
}

// A timeout becomes the out-of-time error only if ctx has a deadline of its own. Without one, the
// call merely ran past its own limit, and the error is passed on unchanged, as is any other
// failure.
Error outOfTime(const Context& ctx, Error err) {
  if (ctx.Deadline() && runtimes::IsTimeout(err)) return Error(ErrAbstractOutOfTime);
  return err;
}

// The sentence stored as the refusal when time ran out. It names the budget of the whole
// derivation, not the shorter time the last call may have had.
std::string outOfTimeSentence(Duration budget) {
  return "reading this map did not finish inside " + FormatDuration(budget) +
         "; regenerate to try again";
}

// Asks up to tries times for an answer that passes the checks. Only a refused answer leads to the
// next attempt; a runner error ends the read, apart from one repeat after a timeout.
Result<Abstract> abstractRead(const Context& ctx, const Runner& run,
                              const runtimes::Choice& choice, std::string_view model,
                              const Facts& facts, const Map& flat, const Abstract* anchor,
                              int tries, const Clock& clock) {
  if (facts.roster.empty()) return Fail(Code::kFailedPrecondition, std::string(kNothingToAbstract));
  // The map's own id wins and the one from the facts fills in when it is empty. The same id goes
  // into the prompt and into the stamped answer, so the two agree.
  const std::string_view id = flat.repository_id.empty() ? std::string_view(facts.repository_id)
                                                         : std::string_view(flat.repository_id);
  const std::string base = AbstractPrompt(id, facts, flat) + anchorBlock(anchor);
  std::string prompt = base;
  std::string refusal;
  for (int attempt = 1; attempt <= tries; ++attempt) {
    Result<std::string> got = askAbstractOnce(ctx, run, choice, prompt, clock);
    // Repeats the first question unchanged after a timeout without using up an attempt, so with
    // tries at 2 there can be three runner calls: a timeout, a refused answer and a corrected one.
    // When ctx has a deadline, the first call already had all the time left, so the repeat gets to
    // run only if the runner gave up early.
    if (!got && attempt == 1 && tries > 1 && runtimes::IsTimeout(got.error()) &&
        !Is(got.error(), ErrAbstractOutOfTime)) {
      got = askAbstractOnce(ctx, run, choice, prompt, clock);
    }
    if (!got) return Fail(outOfTime(ctx, std::move(got).error()));

    // Made anew for each attempt, so nothing from a refused answer carries over into the next.
    Abstract answer;
    // An empty string means accepted. The steps depend on their order: readAnswer fills the
    // answer, stamp adds what this program knows itself, and validation then judges the stamped
    // result, which is exactly what is returned.
    refusal = judgeAnswer(*got, [&](std::string_view object) {
      std::string r = readAnswer(object, answer);
      if (!r.empty()) return r;
      answer = stamp(std::move(answer), id, choice, model, facts, flat, clock.Now());
      Status valid = ValidateAbstractAgainst(facts, flat, answer, anchor);
      return valid ? std::string() : valid.error().text();
    });
    if (refusal.empty()) return answer;
    // Starts again from base, so the second question holds the full original text along with the
    // reason for the refusal.
    if (attempt == 1) prompt = secondPrompt(base, refusal);
  }
  return Fail(Code::kFailedPrecondition, std::string(kAbstractRefusedTwice) + refusal);
}

// Makes a new record without writing it to disk. It starts out with the earlier abstract and
// hashes, and each early return hands these back, so a failed reading never costs the caller the
// picture already there. The revision is the current one in any case, even when the abstract is
// the older one.
StoredAbstract DeriveAbstract(const Context& ctx, const Runner& run,
                              const runtimes::Choice& choice, std::string_view model,
                              std::string_view state_dir, std::string_view repository_id,
                              const Facts& facts, const Map& flat, const Closure& closure,
                              const Clock& clock) {
  StoredAbstract rec;
  rec.schema = kAbstractSchema;
  rec.repository_id = std::string(repository_id);
  rec.revision = facts.input_revision;
  // A record that cannot be loaded is treated like none at all: the reading goes ahead without an
  // anchor.
  if (Result<std::optional<StoredAbstract>> prev = LoadAbstract(state_dir, repository_id);
      prev && *prev) {
    rec.abstract = std::move((*prev)->abstract);
    rec.hashes = std::move((*prev)->hashes);
  }
  // Points into rec, so rec.abstract must stay untouched until the last abstractRead has returned;
  // that is why the new answer is moved in only at the end.
  const Abstract* anchor = rec.abstract ? &*rec.abstract : nullptr;
  if (!run) {
    rec.refused = std::string(kNoRuntimeToRead);
    return rec;
  }

  const Duration budget = abstractBudget(repository_id, facts, flat, anchor);
  // One deadline covers both readings below, so the one without an anchor has only the time the
  // first left over.
  auto [bounded, cancel] = WithTimeout(ctx, budget, clock);
  Result<Abstract> got = abstractRead(bounded, run, choice, model, facts, flat, anchor, 2, clock);
  // Looks at the caller's ctx and not at bounded: a caller that has gone away gets the earlier
  // picture back with no refusal noted, while a spent budget goes on to be reported below.
  if (ctx.IsDone()) {
    cancel();
    return rec;
  }
  // The anchor itself can be the cause, for example when the answer changes the shape without
  // saying why, so one try is made without it. After a spent budget this would only fail again.
  if (!got && anchor != nullptr && !Is(got.error(), ErrAbstractOutOfTime)) {
    got = abstractRead(bounded, run, choice, model, facts, flat, nullptr, 1, clock);
    if (ctx.IsDone()) {
      cancel();
      return rec;
    }
  }
  cancel();

  if (!got) {
    rec.refused = Is(got.error(), ErrAbstractOutOfTime) ? outOfTimeSentence(budget)
                                                         : got.error().text();
    return rec;
  }
  rec.refused.clear();
  // The old hashes belong to the abstract being replaced. They go first because hashesFor may give
  // nothing, and they would then stay beside a reading they do not describe.
  rec.hashes.clear();
  if (std::optional<std::map<std::string, std::string>> h = hashesFor(*got, closure)) {
    rec.hashes = std::move(*h);
  }
  // Comes last because hashesFor still reads *got, and this move empties it.
  rec.abstract = std::move(*got);
  return rec;
}

}  // namespace kesh::agentmap
