/*
 * Checks a finished summary and reports the first fault it finds as an error wrapping kErrShape.
 * Guard runs in a fixed order: team name, repositories, row shapes and caps, then an inspection of
 * the texts. The repositories and texts come from two walks, everyRepo and everyString, which
 * flatten the summary into guarded entries; each entry can word its own place through what(). The
 * entries borrow from the summary, so it must outlive them and stay unchanged while they are used.
 * The text walk is driven by the rows' JSON tables, and the one piece of state kept here is a
 * locked set of fallback wordings.
 */
#include "team/gate.h"

#include <algorithm>
#include <mutex>
#include <set>
#include <type_traits>

#include <fmt/format.h>
#include <re2/re2.h>

#include "base/json_record.h"
#include "base/strconv.h"
#include "base/strings.h"
#include "base/text/team_name.h"
#include "base/utf8.h"
#include "platform/words.h"
#include "work/core/refs.h"
#include "work/core/words.h"
#include "base/sync/mutex.h"

namespace kesh::team {
namespace {

// A sentence is held to the title limit, in characters.
constexpr int64_t kMaxSentence = kTitleLimit.n;

// Compiled once on first use and never freed, so no destructor runs at exit while another thread
// may still be matching. "P-7" matches, while "P-" and "P-x" do not. Eighteen digits at most also
// keep the number within a signed 64-bit integer.
const RE2& planIDShape() {
  static const RE2* re = new RE2("^P-[0-9]{1,18}$");
  return *re;
}

Error refused(std::string detail) { return shapeFault(std::move(detail)); }

// Counts code points, not bytes: 300 copies of a two-byte letter count as 300 here although they
// take 600 bytes. The result is signed so that it compares cleanly with kMaxSentence.
int64_t chars(std::string_view v) { return static_cast<int64_t>(RuneCount(v)); }

std::string_view here() { return platform::kWords.this_machine; }

// The entry keeps the address of row and a view of v, so both must be fields of the summary
// itself; a temporary would leave them dangling. The limit merely fills its slot, since Guard's
// repository loop does not read it.
guarded repoOf(std::string_view kind, const std::string& row, bool quoted, std::string_view v) {
  return guarded{guarded::form::kRow, {}, kind, &row, quoted, v, kTitleLimit};
}

// The texts of one row, each described as prefix + " " + the row name.
struct rowTexts {
  // Entries are appended to the caller's vector. They point at the row name inside the summary and
  // not at this struct, so a rowTexts may go out of scope before the entries are used.
  std::vector<guarded>& out;
  std::string_view kind;
  const std::string& row;
  void add(std::string_view prefix, std::string_view v, textLimit limit = kTitleLimit) {
    out.push_back(guarded{guarded::form::kOfRow, prefix, kind, &row, false, v, limit});
  }
};

// How a row's text field is named in a refusal, by its key in the row's
// table ("refs/kind" for a field of a nested row). A field with no words
// here is still guarded, named by its key.
struct fieldWords {
  // For a nested field this is the key of the immediate parent, a slash and the field's key; for a
  // field of the row itself it is the bare key.
  std::string_view path;
  std::string_view words;
};

// "the <key> of" (or "the <key> of a <parent> on"), kept for the life of
// the process: the keys are the tables' own, so there are few of them.
std::string_view fallbackWords(std::string_view parent, std::string_view key) {
  // The guarded entries hold plain views, so the strings must stay put. A std::set never moves its
  // elements on insert, which a vector of strings could not promise. The set is left allocated for
  // the same reason.
  static kesh::Mutex mu;
  static auto* held = new std::set<std::string, std::less<>>;
  // For key "kind" under parent "refs" this gives "the kind of a refs on", and what() then appends
  // the row name.
  const std::string w = parent.empty() ? fmt::format("the {} of", key)
                                       : fmt::format("the {} of a {} on", key, parent);
  kesh::MutexLock lock(mu);
  // A wording seen before is not stored twice: insert returns the element already held, and the
  // view refers to that one rather than to the local w.
  return *held->insert(w).first;
}

template <class T>
constexpr bool kIsRow = json::internal::IsRecord<T>;

// Every text member of the row rec, walked by its table (nested rows, lists
// of texts and lists of rows included), so a field added to a row is
// guarded with no edit here; skip names the keys guarded in a form of their
// own.
template <class T>
void addRowTexts(rowTexts& r, const T& rec, std::span<const fieldWords> words,
                 std::span<const std::string_view> skip, std::string_view parent = {}) {
  // Returns a view that outlives this call: either the caller's words, which are literals, or a
  // string kept by fallbackWords. The local path serves the lookup alone.
  auto wordsFor = [&](std::string_view key) -> std::string_view {
    const std::string path = parent.empty() ? std::string(key) : fmt::format("{}/{}", parent, key);
    for (const fieldWords& w : words) {
      if (w.path == path) return w.words;
    }
    return fallbackWords(parent, key);
  };
  // Chooses by the member's type at compile time. A member that fits no branch, such as a count,
  // adds nothing.
  auto one = [&](const auto& field) {
    // The skip test uses the bare key at each depth, unlike the words, which are looked up by
    // parent and key. A skipped key is therefore skipped in nested rows as well, and the caller
    // must add that text itself.
    if (std::find(skip.begin(), skip.end(), field.key) != skip.end()) return;
    using M = std::remove_cvref_t<decltype(rec.*field.member)>;
    const M& m = rec.*field.member;
    // Empty texts get an entry too, so the number of entries depends on the row's fields and list
    // lengths and not on which texts are filled in.
    if constexpr (std::is_same_v<M, std::string>) {
      r.add(wordsFor(field.key), m);
    } else if constexpr (std::is_same_v<M, std::vector<std::string>>) {
      for (const std::string& v : m) r.add(wordsFor(field.key), v);
    } else if constexpr (kIsRow<M>) {
      // The nested row keeps the outer row's name in r, so a fault in a ref is reported against
      // its task. Passing field.key as the parent is what turns "kind" into "refs/kind".
      addRowTexts(r, m, words, skip, field.key);
    } else if constexpr (json::internal::IsVectorT<M>::value) {
      // Lists of strings were taken by an earlier branch, so what remains here is lists of rows,
      // and lists of other values are passed over.
      if constexpr (kIsRow<typename M::value_type>) {
        for (const auto& e : m) addRowTexts(r, e, words, skip, field.key);
      }
    } else if constexpr (json::internal::IsOptionalT<M>::value) {
      if constexpr (kIsRow<typename M::value_type>) {
        if (m) addRowTexts(r, *m, words, skip, field.key);
      }
    }
  };
  // The comma fold visits the fields from left to right, so entries come out in table order. That
  // order decides which of two bad texts in a row is refused first.
  json::internal::ApplyFields([&](const auto&... f) { (one(f), ...); },
                              json::internal::kDescriptor<T>.fields);
}

}  // namespace

Error shapeFault(std::string detail) {
  // The sentinel is passed as the cause as well as being spelled into the text, so Is(err,
  // kErrShape) holds without anyone comparing messages.
  return WrapAll(kErrShape.code, fmt::format("{}: {}", kErrShape.text, detail),
                 {Error(kErrShape)});
}

bool isPlanID(std::string_view id) { return RE2::FullMatch(id, planIDShape()); }
bool isStepKey(std::string_view key) { return work::MatchesStepKey(key); }

// The match is exact, letter case included, against the list the work module keeps, so a kind
// added there is accepted here without an edit.
bool isStepKind(std::string_view kind) {
  const std::vector<std::string>& kinds = work::StepKinds();
  return std::find(kinds.begin(), kinds.end(), kind) != kinds.end();
}

std::string guarded::what() const {
  std::string name = std::string(row_kind);
  // row_kind brings its own trailing space, so "agent " and fen join as agent fen, or as agent
  // "fen" when quoted. Entries with no row leave the pointer null and must not dereference it.
  if (row != nullptr) name += quoted ? Quote(*row) : *row;
  switch (how) {
    case form::kPlain:
      return std::string(prefix);
    case form::kOfRow:
      // With prefix "the goal of" and name "agent fen" this reads "the goal of agent fen". Guard
      // puts the fault's words straight after it, so the phrase has to work as the subject of a
      // sentence.
      return fmt::format("{} {}", prefix, name);
    case form::kLeftLast:
      return fmt::format("how {} left the last task it held", name);
    case form::kRow:
      return name;
  }
  // Reached only if how holds a value outside the enumerators; the row name is still a usable
  // answer then.
  return name;
}

// The order of these loops is the order of refusal: with a foreign repository on both an agent and
// a plan, the agent is named. Agent names and deliverable titles are quoted, while ids are printed
// bare.
std::vector<guarded> everyRepo(const Summary& s) {
  std::vector<guarded> out;
  for (const SummaryAgent& a : s.agents) out.push_back(repoOf("agent ", a.name, true, a.repo));
  for (const SummaryTask& t : s.root_tasks) {
    out.push_back(repoOf("task ", t.id, false, t.repo));
    for (const Ref& r : t.refs) out.push_back(repoOf("a reference of task ", t.id, false, r.repo));
  }
  for (const SummaryQuestion& q : s.questions)
    out.push_back(repoOf("a question on task ", q.task, false, q.repo));
  for (const SummaryCompleted& c : s.completed)
    out.push_back(repoOf("completed task ", c.id, false, c.repo));
  for (const SummaryDeliverable& d : s.deliverables)
    out.push_back(repoOf("the deliverable ", d.title, true, d.repo));
  for (const SummaryUntaken& u : s.untaken_mirrored)
    out.push_back(repoOf("untaken mirrored task ", u.id, false, u.repo));
  for (const SummaryPlan& p : s.plans) out.push_back(repoOf("plan ", p.id, false, p.repo));
  return out;
}

// The order here decides which bad text is reported first. A new kind of row needs its own loop,
// whereas a new text field on a row walked by addRowTexts is picked up from its table.
std::vector<guarded> everyString(const Summary& s) {
  std::vector<guarded> out;
  auto plain = [&](std::string_view what, std::string_view v) {
    out.push_back(guarded{guarded::form::kPlain, what, {}, nullptr, false, v, kTitleLimit});
  };
  plain("the login", s.person.login);
  plain("the person's name", s.person.name);
  plain("the machine name", s.person.machine);
  plain("the build", s.person.build);
  plain("this machine's capacity word", s.capacity);
  for (const SummaryAgent& a : s.agents) {
    rowTexts r{out, "agent ", a.name};
    static constexpr fieldWords kWords[] = {{"name", "the name of"},
                                            {"repo", "the repository of"},
                                            {"goal", "the goal of"},
                                            {"state", "the state of"},
                                            {"capacity", "the capacity of"},
                                            {"task", "the held task of"}};
    // The last task is an optional row that the table walk would otherwise enter. It is added by
    // hand below, because its ending needs the kLeftLast phrase and the others say "held by". A
    // text field added to that row therefore needs a line here too.
    static constexpr std::string_view kSkip[] = {"last_task"};
    addRowTexts(r, a, kWords, kSkip);
    if (a.last_task) {
      r.add("the id of the last task held by", a.last_task->id);
      r.add("the title of the last task held by", a.last_task->title);
      r.add("the summary of the last task held by", a.last_task->summary);
      // Reads as "how agent fen left the last task it held"; this form takes no prefix, so the
      // slot stays empty.
      out.push_back(guarded{guarded::form::kLeftLast, {}, "agent ", &a.name, false,
                            a.last_task->ended, kTitleLimit});
    }
  }
  for (const SummaryQuestion& q : s.questions) {
    rowTexts r{out, "the question on task ", q.task};
    static constexpr fieldWords kWords[] = {{"task", "the task of"},
                                            {"agent", "the agent asking"},
                                            {"text", "the words of"},
                                            {"addressee", "the addressee of"},
                                            {"repo", "the repository of"}};
    addRowTexts(r, q, kWords, {});
  }
  for (const SummaryCompleted& c : s.completed) {
    rowTexts r{out, "completed task ", c.id};
    static constexpr fieldWords kWords[] = {{"id", "the id of"},
                                            {"title", "the title of"},
                                            {"summary", "the summary of"},
                                            {"agent", "the agent of"},
                                            {"repo", "the repository of"},
                                            {"urls", "an output URL of"}};
    addRowTexts(r, c, kWords, {});
  }
  for (const SummaryDeliverable& d : s.deliverables) {
    rowTexts r{out, "the deliverable ", d.title};
    static constexpr fieldWords kWords[] = {{"kind", "the kind of"},
                                            {"title", "the title of"},
                                            {"ref", "the ref of"},
                                            {"agent", "the agent of"},
                                            {"addressee", "the addressee of"},
                                            {"repo", "the repository of"}};
    addRowTexts(r, d, kWords, {});
  }
  for (const SummaryTask& t : s.root_tasks) {
    rowTexts r{out, "task ", t.id};
    // The nested keys have their own entries because a bare "kind" or "repo" would not say whether
    // the task or one of its refs is at fault. A missing entry costs wording, not coverage.
    static constexpr fieldWords kWords[] = {{"id", "the id of"},
                                            {"title", "the title of"},
                                            {"summary", "the summary of"},
                                            {"agent", "the agent of"},
                                            {"state", "the state of"},
                                            {"repo", "the repository of"},
                                            {"refs/kind", "the kind of a ref on"},
                                            {"refs/repo", "the repository of a ref on"},
                                            {"refs/id", "the id of a ref on"},
                                            {"refs/source", "the source of a ref on"},
                                            {"paths", "a path on"},
                                            {"touched/path", "a touched path on"},
                                            {"touched/source", "the source of a touched path on"}};
    // Left out of the walk because the loop over issue keys further down adds it. Dropping one
    // without the other would either inspect the key twice or not at all.
    static constexpr std::string_view kSkip[] = {"issue_key"};
    addRowTexts(r, t, kWords, kSkip);
  }
  for (const SummaryUntaken& u : s.untaken_mirrored) {
    rowTexts r{out, "untaken mirrored task ", u.id};
    static constexpr fieldWords kWords[] = {{"key", "the key of"},     {"id", "the id of"},
                                            {"title", "the title of"}, {"agent", "the agent of"},
                                            {"state", "the state of"}, {"repo", "the repository of"},
                                            {"author", "the author of"}};
    addRowTexts(r, u, kWords, {});
  }
  for (const SummaryTask& t : s.root_tasks) {
    if (t.issue_key.empty()) continue;
    // The kRow form is used with the whole phrase as the row kind, which gives "the issue key of
    // task T-1".
    out.push_back(guarded{guarded::form::kRow, {}, "the issue key of task ", &t.id, false,
                          t.issue_key, kTitleLimit});
  }
  if (s.overview) {
    // The overview text has a limit of its own, larger than the title limit the other entries
    // carry, so it cannot go through plain().
    out.push_back(guarded{guarded::form::kPlain, "the overview", {}, nullptr, false,
                          s.overview->text, kOverviewLimit});
    plain("the overview's tier", s.overview->tier);
  }
  for (const SummaryPlan& p : s.plans) {
    rowTexts r{out, "plan ", p.id};
    static constexpr fieldWords kWords[] = {{"id", "the id of"},
                                            {"title", "the title of"},
                                            {"repo", "the repository of"},
                                            {"state", "the state of"},
                                            {"hash", "the fingerprint of"},
                                            {"waits/step", "a waiting step of"},
                                            {"waits/kind", "the kind of a waiting step of"},
                                            {"waits/task", "the task of a waiting step of"}};
    addRowTexts(r, p, kWords, {});
  }
  return out;
}

// Stops at the first fault, so the order of the checks is part of the result. The shape checks
// come before the text inspection, and an overlong task summary is thus reported as a summary that
// is too long for its task.
Status Guard(const Membership& m, const Summary& s) {
  // The team's name is held to the one rule the service applies when it
  // keeps a name, not to the free-text inspection: a name the service
  // holds and this gate refused would stop every check-in for good.
  if (!s.team.empty()) {
    if (const TeamNameFault f = TeamNameFaultOf(s.team); f != TeamNameFault::kNone) {
      return Fail(refused(fmt::format("the team name {}", TeamNameWhy(f))));
    }
  }
  // A row that names no repository is refused too: an empty v is looked up like any other, and the
  // message then reads "is in , which is not a repository".
  for (const guarded& g : everyRepo(s)) {
    if (!m.Has(g.v)) {
      return Fail(refused(fmt::format("{} is in {}, which is not a repository of team {}",
                                      g.what(), g.v, Quote(m.name))));
    }
  }
  for (const SummaryTask& t : s.root_tasks) {
    if (chars(t.summary) > kMaxSentence) {
      return Fail(refused(
          fmt::format("task {} has a summary longer than {} characters", t.id, kMaxSentence)));
    }
    // The count is tested before the paths themselves, so 25 paths are refused for their number
    // whatever they contain. Exactly kMaxTaskPaths is still accepted.
    if (t.paths.size() > kMaxTaskPaths) {
      return Fail(refused(fmt::format(
          "task {} names {} files, and at most {} leave {} (the rest are a count)", t.id,
          t.paths.size(), kMaxTaskPaths, here())));
    }
    if (t.touched.size() > kMaxTaskPaths) {
      return Fail(refused(fmt::format(
          "task {} dates {} files, and at most {} leave {} (the rest are a count)", t.id,
          t.touched.size(), kMaxTaskPaths, here())));
    }
    if (t.paths_more < 0) {
      return Fail(refused(fmt::format("task {} says {} files were left out, which is not a count",
                                      t.id, t.paths_more)));
    }
    // Puts the task id in front of the reason CheckRepoRelative gives, since that function sees
    // the path alone and cannot say which row it came from.
    auto relative = [&](std::string_view p) -> Status {
      if (Status st = work::CheckRepoRelative(p); !st) {
        return Fail(refused(fmt::format("task {}: {}", t.id, st.error().text())));
      }
      return Ok();
    };
    for (const std::string& p : t.paths) KESH_TRY(relative(p));
    for (const SummaryPath& p : t.touched) KESH_TRY(relative(p.path));
  }
  for (const SummaryQuestion& q : s.questions) {
    if (chars(q.text) > kMaxSentence) {
      return Fail(refused(fmt::format("the question on task {} is longer than {} characters",
                                      q.task, kMaxSentence)));
    }
  }
  if (s.untaken_mirrored.size() > kMaxUntakenRows) {
    return Fail(refused(
        fmt::format("this summary names {} untaken mirrored tasks, and at most {} leave {}",
                    s.untaken_mirrored.size(), kMaxUntakenRows, here())));
  }
  if (s.completed.size() > kMaxCompletedRows) {
    return Fail(refused(fmt::format("this summary names {} completed tasks, and at most {} leave {}",
                                    s.completed.size(), kMaxCompletedRows, here())));
  }
  for (const SummaryCompleted& c : s.completed) {
    if (chars(c.summary) > kMaxSentence) {
      return Fail(refused(fmt::format("completed task {} has a summary longer than {} characters",
                                      c.id, kMaxSentence)));
    }
    for (const std::string& u : c.urls) {
      if (!isLink(u)) {
        return Fail(refused(fmt::format("completed task {} names {} as an output, which is not a URL",
                                        c.id, Quote(u))));
      }
    }
  }
  for (const SummaryDeliverable& d : s.deliverables) {
    // A link is accepted as it stands, and anything else must be a path within the repository:
    // "docs/plan.md" passes and "../plan.md" does not. The ref is still inspected as a text at the
    // end.
    if (isLink(d.ref)) continue;
    if (Status st = work::CheckRepoRelative(d.ref); !st) {
      return Fail(refused(fmt::format("the deliverable {}: {}", Quote(d.title), st.error().text())));
    }
  }
  if (s.plans.size() > kMaxPlanRows) {
    return Fail(refused(fmt::format("this summary names {} plans, and at most {} leave {}",
                                    s.plans.size(), kMaxPlanRows, here())));
  }
  for (const SummaryPlan& p : s.plans) {
    // The id is checked first because the later plan messages print it unquoted. Here, where it
    // may hold anything, it is quoted.
    if (!isPlanID(p.id)) {
      return Fail(refused(fmt::format("a plan row names {}, which is not a plan id", Quote(p.id))));
    }
    if (p.state != "in_motion" && p.state != "stopped" && p.state != "done") {
      return Fail(refused(fmt::format(
          "plan {} is {}, and only a plan in motion, stopped or done travels", p.id, Quote(p.state))));
    }
    if (p.waits.size() > kMaxPlanWaits) {
      return Fail(refused(fmt::format("plan {} names {} waiting steps, and at most {} leave {}",
                                      p.id, p.waits.size(), kMaxPlanWaits, here())));
    }
    for (const SummaryPlanWait& w : p.waits) {
      // A bad key and a bad kind share one message, which names the step alone: step "gate-1" of
      // kind "meeting" is refused as "gate-1". The wait's task is not checked here and may be
      // empty.
      if (!isStepKey(w.step) || !isStepKind(w.kind)) {
        return Fail(
            refused(fmt::format("plan {} waits on {}, which is not a step", p.id, Quote(w.step))));
      }
    }
  }
  // An absent value means there is nothing to check. When present, one negative count is enough to
  // refuse, and both are printed.
  if (s.plans_left_out && (s.plans_left_out->cap < 0 || s.plans_left_out->full < 0)) {
    return Fail(refused(fmt::format("this summary counts plans left out as {} and {}, which are not counts",
                                    s.plans_left_out->cap, s.plans_left_out->full)));
  }
  // Runs last and reads the same fields again as free text, including ids, paths and repositories
  // that already passed their shape checks.
  for (const guarded& g : everyString(s)) {
    const inspectAnswer a = inspectAt(g.v, g.limit);
    if (a.fault != textFault::kNone) return Fail(refused(fmt::format("{} {}", g.what(), a.why)));
  }
  return Ok();
}

}  // namespace kesh::team
