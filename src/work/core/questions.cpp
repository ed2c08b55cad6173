// Questions to the owner: shape, normalising, answers, rule keys, the
// listed rule, the standing-rule match, and the notices to askers.

#include "work/core/questions.h"

#include <fmt/format.h>

#include <algorithm>
#include <set>

#include "base/strconv.h"
#include "base/strings.h"
#include "base/utf8.h"
#include "work/core/repository.h"
#include "work/core/requests.h"
#include "work/core/words.h"

namespace kesh::work {

// The returned test takes the mark by move and owns it, so it can be kept after the caller's
// string is gone, as the static list in unreadableAnywhere does. It matches anywhere in a word,
// not only at its ends.
std::function<bool(std::string_view)> containing(std::string mark) {
  return [mark = std::move(mark)](std::string_view word) {
    return word.find(mark) != std::string_view::npos;
  };
}

// The list is built on the first call and lives until the program ends, so callers may hold the
// reference. Its order matters only for a word that breaks both rules: the backtick is the one
// reported.
const std::vector<shapeCheck>& unreadableAnywhere() {
  static const std::vector<shapeCheck> rules = {
      {"a backtick", containing("`")},
      {"a section sign", containing("\u00a7")},
  };
  return rules;
}

// Words are the outer loop, so the fault reported is the earliest offending word, not the first
// rule in the list. For "see `make all` first" it gives "a backtick" and "`make". Both halves
// empty means no rule was hit, and callers test the first half for that. The word is returned as a
// copy because the split words die with the loop.
std::pair<std::string, std::string> shapeFault(std::string_view words,
                                               const std::vector<shapeCheck>& rules) {
  for (const std::string& w : Fields(words)) {
    for (const shapeCheck& r : rules) {
      if (r.hits(w)) return {r.rule, w};
    }
  }
  return {};
}

// Appended to the refusals of both checkQuestionShape and checkPrepared. It names the two marks in
// prose, so a rule added to unreadableAnywhere needs its words here too.
const std::string_view kQuestionGuidance =
    "A question is shown to your owner exactly as you wrote it, and there is no length cap: a "
    "question may need room. It may name a task id, a link or a file, because a question is often "
    "about one. It may not carry a backtick or a section sign — a code span and a section number "
    "are addressed to an agent holding the repository, not to the person you are asking.";

Status checkQuestionShape(std::string_view task, std::string_view question) {
  auto [rule, word] = shapeFault(question, unreadableAnywhere());
  if (rule.empty()) return Ok();
  return ::kesh::Fail(MakeRefusal(fmt::format("a question for a person may not carry {}, and this one "
                                              "carries {}.\n\n{}",
                                              rule, Quote(word), kQuestionGuidance),
                                  std::string(task)));
}

// The order of the three parts matters: options come first because the kind check asks whether
// there are any, and the recommendations are looked up among the ids the options ended up with.
// The first fault refuses the whole question, so a caller gets either a fully normalised question
// or nothing.
Result<normalizedQuestion> normalizeQuestion(std::string_view task, std::string_view kind,
                                             std::vector<QuestionOption> options,
                                             const std::vector<std::string>& recommended) {
  auto refuse = [&](std::string s) { return ::kesh::Fail(MakeRefusal(std::move(s), std::string(task))); };
  normalizedQuestion out;
  out.kind = ToLower(TrimSpace(kind));
  std::set<std::string, std::less<>> ids;
  for (size_t i = 0; i < options.size(); ++i) {
    QuestionOption o = options[i];
    o.Label = std::string(TrimSpace(o.Label));
    o.Consequence = std::string(TrimSpace(o.Consequence));
    o.Ref = std::string(TrimSpace(o.Ref));
    o.ID = std::string(TrimSpace(o.ID));
    if (o.Label.empty()) {
      return refuse(fmt::format("option {} has no label — every option a person is offered has to "
                                "say what it is, in your own words.",
                                i + 1));
    }
    // An option sent without an id is named by its place, counting from 1. This happens before the
    // duplicate check, so a made-up id can clash with a given one: ids "o2" and blank become "o2"
    // and "o2", and the question is refused.
    if (o.ID.empty()) o.ID = fmt::format("o{}", i + 1);
    if (!ids.insert(o.ID).second) {
      return refuse(fmt::format("two options share the id {} — an answer naming it could mean either.",
                                Quote(o.ID)));
    }
    out.options.push_back(std::move(o));
  }
  const bool any = !out.options.empty();
  // With no kind and no options the question can only be `words`. With options the kind is not
  // guessed, since one_of and any_of accept different answers.
  if (out.kind.empty()) {
    if (any) {
      return refuse(fmt::format(
          "you offered {} options but did not say what kind of question this is — send kind "
          "`one_of` (they pick exactly one) or `any_of` (they pick any number, including none).",
          out.options.size()));
    }
    out.kind = "words";
  } else if (out.kind == "words") {
    if (any) {
      return refuse("a `words` question carries no options — either drop them, or send kind `one_of` or `any_of`.");
    }
  } else if (out.kind == "one_of" || out.kind == "any_of") {
    if (!any) {
      return refuse(fmt::format("a `{}` question needs the options to choose between — with none, it "
                                "is a `words` question.",
                                out.kind));
    }
  } else {
    return refuse(fmt::format("{} is not a kind of question. The kinds are `words`, `one_of` and `any_of`.",
                              Quote(out.kind)));
  }
  for (const std::string& raw : recommended) {
    std::string id(TrimSpace(raw));
    if (id.empty()) continue;
    // The set holds trimmed and made-up ids, so "o2" may be recommended even when the second
    // option was sent without an id. Blank entries have been skipped by now.
    if (!ids.contains(id)) return refuse(fmt::format("you recommended {}, and no option has that id.", Quote(id)));
    out.recommended.push_back(std::move(id));
  }
  if (out.kind == "one_of" && out.recommended.size() > 1) {
    return refuse(fmt::format("a `one_of` question recommends at most one option, and you recommended {} "
                              "— a person can only choose one.",
                              out.recommended.size()));
  }
  return out;
}

// Checks an answer against the question it was given to, and returns the chosen ids trimmed,
// without repeats, in the order first chosen. An empty list is a valid result: the answer may rest
// on words alone, or on choosing none of an any_of question.
Result<std::vector<std::string>> checkAnswerOptions(std::string_view task,
                                                    const std::vector<std::string>& chosen,
                                                    bool chose_none, std::string_view words,
                                                    const HumanRequest& q) {
  auto refuse = [&](std::string s) { return ::kesh::Fail(MakeRefusal(std::move(s), std::string(task))); };
  std::vector<std::string> out;
  for (const std::string& raw : chosen) {
    std::string id(TrimSpace(raw));
    if (id.empty()) continue;
    bool known = std::any_of(q.Options.begin(), q.Options.end(),
                             [&](const QuestionOption& o) { return o.ID == id; });
    if (!known) {
      const std::string where = q.TaskID.empty() ? std::string("this question") : "the question on " + q.TaskID;
      return refuse(fmt::format("{} is not one of the options {} offered.", Quote(id), where));
    }
    // Repeats are dropped before the counting below, so "o1" sent twice to a one_of question is
    // one choice and passes.
    if (std::find(out.begin(), out.end(), id) == out.end()) out.push_back(std::move(id));
  }
  const bool noWords = TrimSpace(words).empty();
  // A question stored without a kind is treated as `words`, matching what normalizeQuestion makes
  // of a blank kind with no options.
  const std::string kind = q.Kind.empty() ? std::string("words") : q.Kind;
  if (kind == "words") {
    if (noWords) return refuse("an answer needs the person's words.");
  } else if (kind == "any_of") {
    // An empty choice could be a deliberate "none" or an oversight. Only chose_none or some words
    // tell them apart, so an answer with neither is refused.
    if (out.empty() && !chose_none && noWords) {
      return refuse("this question takes any number of the options, including none — choose some, "
                    "write words, or say plainly that none were chosen.");
    }
  } else if (kind == "one_of") {
    // Words do not excuse a second choice, but they can stand in for the choice itself. chose_none
    // is not consulted here, so declining every option of a one_of question takes words.
    if (out.size() > 1) return refuse(fmt::format("this question takes one answer, and {} options were chosen.", out.size()));
    if (out.empty() && noWords) return refuse("an answer needs one of the options, or the person's words.");
  }
  return out;
}

// Only a field that is blank throughout is emptied; "  " becomes "" while " x " keeps its spaces.
// That lets checkPrepared use plain empty() tests and a comparison with a default value.
QuestionPrepared QuestionPrepared::blanked() const {
  QuestionPrepared out = *this;
  for (std::string* f : {&out.Decision, &out.Context, &out.Reason, &out.Suggested}) {
    if (TrimSpace(*f).empty()) f->clear();
  }
  return out;
}

// Returns none when nothing was prepared or every field is blank, and otherwise the blanked copy.
// The rule tying `recommended` to a reason is reached only with something prepared, so a plain
// question may recommend without one. The tail closes most of the refusals and stands before the
// guidance in the shape refusal.
Result<std::optional<QuestionPrepared>> checkPrepared(std::string_view subject, std::string_view kind,
                                                      const std::vector<std::string>& recommended,
                                                      const std::optional<QuestionPrepared>& prepared,
                                                      std::string_view tail) {
  using R = std::optional<QuestionPrepared>;
  auto refuse = [&](std::string s) { return ::kesh::Fail(MakeRefusal(std::move(s), std::string(subject))); };
  if (!prepared) return R{};
  const QuestionPrepared p = prepared->blanked();
  if (p == QuestionPrepared{}) return R{};
  if (p.Decision.empty()) {
    return refuse(fmt::format("`prepared` needs its `decision` — what is being decided, in one plain sentence. {}", tail));
  }
  // An empty kind is let through as `words`. The comparison is exact, so the kind should arrive
  // already trimmed and lower-cased, as normalizeQuestion leaves it.
  if (!p.Suggested.empty() && !kind.empty() && kind != "words") {
    return refuse(fmt::format("`prepared.suggested` is words to put in the answer field, so it goes only on a `words` "
                              "question — this one is `{}`: recommend an option with `recommended` instead, or leave "
                              "`suggested` out. {}",
                              kind, tail));
  }
  const std::pair<const char*, const std::string*> fields[] = {
      {"decision", &p.Decision}, {"context", &p.Context}, {"reason", &p.Reason}, {"suggested", &p.Suggested}};
  for (const auto& [key, text] : fields) {
    auto [rule, word] = shapeFault(*text, unreadableAnywhere());
    if (rule.empty()) continue;
    return refuse(fmt::format("`prepared.{}` may not carry {}, and it carries {} — write it as a person reads it. "
                              "{}\n\n{}",
                              key, rule, Quote(word), tail, kQuestionGuidance));
  }
  // This test and the next tie reason and recommendation together. Recommended options need a
  // reason, and a reason needs either recommended options or suggested words. Suggested words
  // alone need no reason. The list is only tested for being empty, so pass it with blank ids
  // already dropped.
  if (!recommended.empty() && p.Reason.empty()) {
    return refuse(fmt::format("a prepared question's `recommended` is Mirel's recommendation, so it needs Mirel's "
                              "`prepared.reason` — send Mirel's reason, or, when Mirel has no recommendation, send "
                              "no `recommended`. {}",
                              tail));
  }
  if (!p.Reason.empty() && recommended.empty() && p.Suggested.empty()) {
    return refuse(fmt::format("`prepared.reason` is the reason for a recommendation, and nothing is recommended — "
                              "send `recommended` (or `suggested` words on a `words` question), or leave `reason` "
                              "out. {}",
                              tail));
  }
  return R(p);
}

// Returns the trimmed key and a fault, at most one of them filled. A blank key gives both empty,
// which means no rule key rather than an error, so callers must look at the second half to detect
// a refusal.
std::pair<std::string, std::string> checkRuleKey(std::string_view raw) {
  const std::string_view key = TrimSpace(raw);
  if (key.empty()) return {};
  // Line breaks are control characters as well, so this test has to come before the loop for them
  // to get their own message.
  if (key.find_first_of("\r\n") != std::string_view::npos) {
    return {"", "it spans more than one line — a rule key is one short label, such as `gate: open-pr`"};
  }
  size_t runes = 0;
  for (size_t i = 0; i < key.size();) {
    DecodedRune d = DecodeRune(key.substr(i));
    // Covers the controls below the space, DEL, and the range 0x80 to 0x9f. A tab inside the key
    // is refused here.
    if (d.rune < 0x20 || (d.rune >= 0x7f && d.rune <= 0x9f)) {
      return {"", "it holds a control character — a rule key is plain text, such as `gate: open-pr`"};
    }
    // Advancing by at least one byte keeps the loop moving even if a decode reports size 0. The
    // limit below is in characters, not bytes, so "é" counts once though it takes two bytes.
    i += static_cast<size_t>(std::max(d.size, 1));
    ++runes;
  }
  if (runes > kRuleKeyMax) {
    return {"", fmt::format("it is {} characters long and a rule key may be at most {} — a short label, "
                            "such as `gate: open-pr`",
                            runes, kRuleKeyMax)};
  }
  return {std::string(key), ""};
}

// Builds an SQL condition for whether a question still belongs in a list. An unended task's
// question does; of the ended states only 'failed' can qualify, and then the question must be no
// older than the last attempt's end and not be the one that attempt ended by asking. With that end
// at 10:00, one asked at 10:05 is listed and one at 09:00 is not. With no ended attempt, COALESCE
// gives '', which any time text passes. The names are spliced in as they stand and must not be
// "a", which the subqueries use.
std::string listedQuestion(std::string_view t, std::string_view h) {
  const std::string ended = quotedList(endedStates());
  return fmt::format(
      "({t}.state NOT IN ({ended}) OR ({t}.state = 'failed' AND {h}.asked_at >= COALESCE((SELECT "
      "MAX(a.ended_at) FROM attempts a WHERE a.task_id = {t}.id AND a.ended_at IS NOT NULL), '') AND "
      "NOT EXISTS (SELECT 1 FROM attempts a WHERE a.task_id = {t}.id AND a.outcome = 'asked_human' "
      "AND a.ended_at = {h}.asked_at)))",
      fmt::arg("t", t), fmt::arg("h", h), fmt::arg("ended", ended));
}

// Each text fits only a query that uses the same table names: t and h here, tasks and hq below.
// Both are built during start-up, so static initialisers in other source files must not read them.
const std::string listedQuestionTH = listedQuestion("t", "h");
const std::string listedQuestionOnTask = listedQuestion("tasks", "hq");

// Sorting must come first, because std::unique drops only neighbouring repeats. The list is taken
// by value, so the caller's own order survives.
std::vector<std::string> SortedIDs(std::vector<std::string> ids) {
  std::sort(ids.begin(), ids.end());
  ids.erase(std::unique(ids.begin(), ids.end()), ids.end());
  return ids;
}

// Compares as sets: {"o2", "o1", "o1"} equals {"o1", "o2"}.
bool SameIDs(const std::vector<std::string>& a, const std::vector<std::string>& b) {
  return SortedIDs(a) == SortedIDs(b);
}

// Option labels play no part, so rewording an option leaves its facts the same, while adding,
// dropping or renaming an id makes them differ. The order in which options were offered does not
// matter.
bool RuleFacts::Same(const RuleFacts& o) const {
  return Agent == o.Agent && SameRepository(RepositoryKey, o.RepositoryKey) && RuleKey == o.RuleKey && Kind == o.Kind &&
         SameIDs(OptionIDs, o.OptionIDs);
}

RuleFacts askFacts(std::string_view agent, std::string_view repository_key, std::string_view rule_key,
                   std::string_view kind, const std::vector<QuestionOption>& options) {
  RuleFacts f;
  f.Agent = agent;
  f.RepositoryKey = repository_key;
  f.RuleKey = rule_key;
  f.Kind = kind;
  for (const QuestionOption& o : options) f.OptionIDs.push_back(o.ID);
  f.OptionIDs = SortedIDs(std::move(f.OptionIDs));
  return f;
}

// Every test must pass for a standing rule to answer the question; a false result says only that
// this rule does not apply.
bool ruleAnswers(const std::vector<QuestionOption>& options, std::string_view addressee, Time at,
                 const Rule& r, const RuleFacts& facts) {
  if (!r.Active() || r.ID.empty() || r.Owner.empty()) return false;
  // These blanks are ruled out before Same is asked, because two empty rule keys would compare as
  // equal there and tie unrelated questions together.
  if (facts.Kind == "words" || facts.RuleKey.empty() || facts.RepositoryKey.empty()) return false;
  if (!r.Facts.Same(facts)) return false;
  // A question addressed to nobody in particular may be answered by any owner's rule; a named
  // addressee must be exactly the rule's owner.
  const std::string_view to = TrimSpace(addressee);
  if (!to.empty() && to != r.Owner) return false;
  // Strictly earlier: a rule created at the very moment `at`, or after it, does not answer.
  if (!(r.CreatedAt < at)) return false;
  // A rule with no chosen option answers nothing, even for any_of, where a person may choose none.
  if (r.Answer.empty() || (facts.Kind == "one_of" && r.Answer.size() != 1)) return false;
  for (const std::string& id : r.Answer) {
    if (std::none_of(options.begin(), options.end(), [&](const QuestionOption& o) { return o.ID == id; })) {
      return false;
    }
  }
  return true;
}

// Takes the first option whose id or label is the whole text, ignoring case, or whose label opens
// it followed by a spaced dash. For o1 labelled "File it", "O1", "file it" and "File it — but
// later" all give "o1". The dash form is case-sensitive, so "file it — later" gives "", which
// means no choice was recognised.
std::string draftChoiceOfWords(const std::vector<QuestionOption>& options, std::string_view words) {
  const std::string w(TrimSpace(words));
  const std::string lw = ToLower(w);
  for (const QuestionOption& o : options) {
    if (ToLower(o.ID) == lw || ToLower(o.Label) == lw || w.starts_with(o.Label + " — ")) return o.ID;
  }
  return "";
}

std::string draftOneChoiceRefusal(std::string_view task, const HumanRequest& q) {
  std::vector<std::string> choices;
  for (const QuestionOption& o : q.Options) choices.push_back(fmt::format("{} ({})", Quote(o.Label), o.ID));
  std::string joined;
  for (size_t i = 0; i < choices.size(); ++i) joined += (i ? ", " : "") + choices[i];
  return fmt::format("the question on draft {} is answered with one of its choices — {}; your words may go "
                     "with it. Nothing was recorded.",
                     task, joined);
}

// Two blank addresses count as the same and are settled here, before SameRepository is asked.
bool SameAddress(std::string_view a, std::string_view b) {
  a = TrimSpace(a);
  b = TrimSpace(b);
  if (a.empty() && b.empty()) return true;
  return SameRepository(a, b);
}

// The arguments are not interchangeable. A plan without a repository accepts any standing, but a
// standing without one does not fit a plan that names its own.
bool standsInPlanRepository(std::string_view standing, std::string_view plan) {
  if (TrimSpace(plan).empty()) return true;
  if (TrimSpace(standing).empty()) return false;
  return SameRepository(standing, plan);
}

// ---- notices to the asker ----

std::string AnsweredByWords(const HumanRequest& q) {
  // Tested first because no person is named for an event, whatever AnsweredBy holds. A channel
  // that is none of the three tested falls through to the terminal wording at the end.
  if (q.AnsweredVia == "event") return "the merge, seen by Kesh";
  const std::string who = TrimSpace(q.AnsweredBy).empty() ? std::string("your owner") : q.AnsweredBy;
  if (q.AnsweredVia == "app") return who + " in the app";
  if (q.AnsweredVia == "relay") {
    const std::string_view by = TrimSpace(q.RelayedBySession);
    return who + " and relayed by " + (by.empty() ? std::string("another session") : std::string(by));
  }
  return who + " in the terminal";
}

std::string answeredHead(std::string_view subject, const HumanRequest& q) {
  return fmt::format("Your question on {} was answered by {}: {}.", subject, AnsweredByWords(q), Quote(Said(q)));
}

// The clause must come without a full stop, since one is added here. Only an ASCII lower-case
// first letter is raised; a clause opening with anything else is left as it is.
std::string AnsweredWith(std::string_view subject, const HumanRequest& q, std::string_view clause) {
  std::string c(clause);
  if (!c.empty() && c[0] >= 'a' && c[0] <= 'z') c[0] = static_cast<char>(c[0] - 'a' + 'A');
  return answeredHead(subject, q) + " " + c + ".";
}

// Counts bytes, which suits ASCII ids: eight stay whole, and nine or more become the first eight
// and an ellipsis.
std::string shortSession(std::string_view session) {
  const std::string_view s = TrimSpace(session);
  if (s.size() <= 8) return std::string(s);
  return std::string(s.substr(0, 8)) + "…";
}

// Says what the answer means for the asker's next move, as a clause without a closing full stop,
// the form AnsweredWith and AnsweredOtherAsk expect. The step and exploration views are optional,
// so both branches end in a sentence that needs neither.
std::string AnswerContinue(const Answered& a) {
  const HumanRequest& q = a.Question;
  const std::string subject = q.StepPlan.empty() ? q.TaskID : q.StepPlan + "/" + q.StepKey;
  const std::string kind = SubjectKind(subject);
  if (kind == "step") {
    const std::optional<StepView>& v = a.Step;
    // A launch step is handled before Ended and State are looked at, and all of this branch
    // returns, so answering such a question is not reported as moving the step.
    if (v && v->Step.Kind == "launch") {
      if (a.ClosedBy == "stop") return q.StepPlan + " is stopped, so this question is closed; start nothing for " + subject;
      if (a.ClosedBy == "removal")
        return subject + " was removed from the plan, so this question is closed; start nothing for it";
      return "the words are for the helper that needed them; " + subject + " does not move";
    }
    if (v && v->Ended) return subject + " is now ended; what waited on it is freed";
    if (v && !v->State.empty()) return subject + " is now: " + v->State;
    return subject + " is answered; the plan reads it";
  }
  // The first chosen option decides. Without the exploration's view no number can be given, so
  // go_on then falls through to the last sentence. With a view whose RoundsTotal is 3, go_on names
  // round 4, and so does an answer in words alone.
  if (kind == "round") {
    const std::string first = q.ChosenOptions.empty() ? std::string() : q.ChosenOptions.front();
    const std::optional<ExplorationView>& e = a.Exploration;
    if (first == "go_on" && e)
      return fmt::format("the next sitting is round {}: `explore round {}`", e->RoundsTotal + 1, e->Exploration.ID);
    if (first == "shelve" && e) return e->Exploration.ID + " is " + StateSentence(*e) + "; there is no next sitting";
    if (first == "shelve") return "the exploration is shelved; there is no next sitting";
    if (first == "hand") return "the next sitting writes the plan document for mirel and hands it over";
    if (e) return fmt::format("the next sitting is round {}", e->RoundsTotal + 1);
    return "the next sitting is the next round";
  }
  // Failure is tested before the hold, so the asker of a failed task is not told to claim it even
  // if ReservedFor is still set.
  if (a.Task.State == "failed") return subject + " stays failed; the answer is recorded and nothing is to be claimed";
  const std::string_view held = TrimSpace(a.Task.ReservedFor);
  if (!held.empty()) {
    // The held id is not blank here, so a question with no recorded asking session cannot be
    // mistaken for the holder's.
    const std::string holder = held == TrimSpace(q.AskedBySession)
                                   ? "the session that asked (" + shortSession(held) + ")"
                                   : "session " + shortSession(held);
    return fmt::format("{} is held for {} until it ends; `work claim {}` only after that", subject, holder, subject);
  }
  return fmt::format("{} is ready again: `work claim {}` to continue", subject, subject);
}

// The text promises the task is ready and held for the reader without checking either, so send it
// only to the session that asked, once that hold is in place.
std::string AnsweredAsk(const HumanRequest& q, const Task& t) {
  const std::string how =
      q.AnsweredVia == "event" ? std::string("the merge, seen by Kesh — as you said when you asked") : AnsweredByWords(q);
  return fmt::format("Your question on {} was answered by {}: {}\n\n", t.ID, how, Quote(Said(q))) +
         fmt::format("{} is ready again and it is HELD FOR THIS SESSION — not for any other session of {}, because "
                     "you are the one that asked and you still have the reasoning behind the question.\n\n",
                     t.ID, t.Assignment) +
         "    work claim " + t.ID + "\n\n" +
         "Claim it to continue, or run `work available` if you have moved on. The hold lasts as " +
         "long as this session does: when it ends the task goes back to the pool for any " + "session of this agent.";
}

// The merge wording is fixed and AnsweredVia is not read, so this suits only an answer that came
// by the event and a task already completed on it.
std::string AnsweredAndCompletedAsk(const HumanRequest& q, std::string_view line, const Task& t) {
  return fmt::format("Your question on {} was answered by the merge, seen by Kesh — as you said when you asked: "
                     "{}\n\n",
                     t.ID, Quote(Said(q))) +
         fmt::format("Kesh then completed {} on that merge ({}): the pull request was the task's own, handed off on "
                     "it, so there is nothing to claim and no session to start.",
                     t.ID, line) +
         " If it is a plan's step, that step reads done.";
}

// The last branch takes any state other than draft, folded or declined to mean the draft was
// filed. A fold without a recorded target has its own sentence, so the text does not show a blank
// id.
std::string AnsweredDraftAsk(const HumanRequest& q, const Task& t) {
  std::string second;
  if (t.State == "draft") {
    second = t.ID + " is still a draft.";
  } else if (t.State == "folded" && !t.FoldedInto.empty()) {
    second = fmt::format("{} is folded into {}; its words are on {} now.", t.ID, t.FoldedInto, t.FoldedInto);
  } else if (t.State == "folded") {
    second = t.ID + " is folded into another task.";
  } else if (t.State == "declined") {
    second = t.ID + " is withdrawn: it ends as declined and is never filed.";
  } else {
    second = fmt::format("{} is filed for {} and is on its board.", t.ID, t.Assignment);
  }
  return answeredHead("draft " + t.ID, q) + " " + second;
}

// The notice for a session other than the one that asked, which is why it ends by telling the
// reader to act only if the question is theirs. A blank clause drops the next step but keeps that
// warning.
std::string AnsweredOtherAsk(std::string_view asker, std::string_view agent, std::string_view subject,
                             const HumanRequest& q, std::string_view clause) {
  const std::string id = shortSession(asker);
  std::string who = id.empty() ? std::string("a question") : "a question " + id;
  who[0] = 'A';
  std::string out = fmt::format("{} asked for {} on {} was answered by {}: {}.", who, agent, subject,
                                AnsweredByWords(q), Quote(Said(q)));
  const std::string_view c = TrimSpace(clause);
  if (c.empty()) return out + " Act only if it is yours.";
  return out + " Act only if it is yours: " + std::string(c) + ".";
}

}  // namespace kesh::work
