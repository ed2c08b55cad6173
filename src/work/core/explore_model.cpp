/*
 * Reads explorations from SQLite and turns them into views: the stored row, its rounds, research
 * and plans, and what its questions say about merges and waiting. One path, loadExplorationGuard,
 * loads just enough to decide whether work may go on; the other, deriveExplorations, fills whole
 * views in a few batched reads and serves both the single view and the list. Both settle StateWord
 * from the row and its plans, and the refusals and StateSentence read that word rather than the
 * stored state. The derivation leans on order: rounds ascend, while plans and questions come
 * newest first. User mistakes come back as refusals, failed reads as wrapped errors naming what
 * was being read.
 */
#include "work/core/explore_model.h"

#include <fmt/format.h>

#include <algorithm>
#include <charconv>
#include <unordered_map>
#include <utility>

#include "base/json_read.h"
#include "base/path.h"
#include "base/strconv.h"
#include "base/strings.h"
#include "store/db.h"
#include "store/rows.h"
#include "work/core/plan_model.h"
#include "work/core/refs.h"
#include "work/core/repository.h"
#include "work/core/task_io.h"
#include "work/core/stamp.h"
#include "work/core/words.h"

namespace kesh::work {

namespace {

// SQLite refuses a statement with more bound values than this; the lists
// here stay far below it, and a longer one is read in parts.
constexpr size_t kExplorationBound = 30000;

// Builds the placeholders for an IN list, one per value: n = 3 gives "?,?,?". The same n must be
// the number of values bound.
std::string boundList(size_t n) {
  std::string out;
  out.reserve(n * 2);
  for (size_t i = 0; i < n; ++i) out += i ? ",?" : "?";
  return out;
}

template <class F>
Status eachExplorationRow(store::Db& q, const std::string& sql, const std::vector<std::string>& args, F&& row) {
  // The text grows and shrinks with the length of its lists, so the statement is kept out of the
  // connection's cache.
  return store::EachRow(q, {sql, {}, /*cached=*/false}, row, args);
}

// The ids in parts of at most per ids each.
std::vector<std::vector<std::string>> idParts(const std::vector<std::string>& ids, size_t per) {
  std::vector<std::vector<std::string>> out;
  // per must be above zero or the loop would not advance. With per = 30000, 30001 ids give two
  // parts, of 30000 and 1; an empty list gives no parts, so the callers' loops run no query.
  for (size_t i = 0; i < ids.size(); i += per)
    out.emplace_back(ids.begin() + i, ids.begin() + std::min(ids.size(), i + per));
  return out;
}

// scanExplorationRound reads these by position, so a column added or moved here must be changed
// there too.
constexpr std::string_view kExplorationRoundColumns =
    "exploration_id, n, session, started_at, ended_at, stated, pr_url, document_version, poster_version";

ExplorationRound scanExplorationRound(const store::Stmt& st) {
  ExplorationRound r;
  r.Exploration = st.Text(0);
  r.N = st.Int64(1);
  r.Session = st.Text(2);
  r.StartedAt = unstampOrZero(st.TextView(3));
  // A null ended_at leaves EndedAt empty, which is what marks a round as still open.
  r.EndedAt = nullTime(st, 4);
  r.Stated = st.Text(5);
  r.PRURL = st.Text(6);
  r.DocumentVersion = st.Text(7);
  r.PosterVersion = st.Text(8);
  return r;
}

// Splits an event's stored JSON object into its members, each kept as raw JSON text. Text that
// does not parse, or whose root is not an object, gives an empty map instead of an error, so one
// bad event does not fail the whole history.
std::map<std::string, json::Raw> explorationData(std::string_view text) {
  std::map<std::string, json::Raw> out;
  auto doc = json::Document::Parse(text);
  if (!doc || !doc->root().IsObject()) return out;
  doc->root().ForEachMember([&](std::string_view k, json::Value v) {
    out[std::string(k)] = json::Raw::Trusted(v.Dump());
    return true;
  });
  return out;
}

Error explorationReadFailed(Error e, std::string what) { return Wrap(std::move(e), std::move(what)); }

}  // namespace

// ---- ids, keys and subjects ----

roundKey roundOfKey(std::string_view key) {
  // The pattern check comes first because the cut below takes six characters, the length of
  // "round-", for granted. "round-12" gives round 12 with PR false; "round-3-pr" loses its "-pr"
  // and gives round 3 with PR true.
  if (!MatchesRoundKey(key)) return {};
  std::string_view digits = key.substr(6);
  const bool pr = digits.ends_with("-pr");
  if (pr) digits.remove_suffix(3);
  int64_t n = 0;
  auto [end, ec] = std::from_chars(digits.data(), digits.data() + digits.size(), n);
  // A number too large for int64_t passes the digit parsing but sets ec, so it is turned down here
  // instead of becoming some other round. Callers test ok before they use the rest.
  if (ec != std::errc() || end != digits.data() + digits.size()) return {};
  return roundKey{n, pr, true};
}

// Cuts at the first slash and requires both halves to match: "E-4/round-2-pr" gives E-4, round 2,
// PR true. With no slash, or with either half malformed, the result is the default subject, whose
// fields carry no meaning.
RoundSubject SplitRoundSubject(std::string_view text) {
  const std::string_view t = TrimSpace(text);
  const size_t slash = t.find('/');
  if (slash == std::string_view::npos) return {};
  const std::string_view id = t.substr(0, slash);
  if (!MatchesExplorationID(id)) return {};
  const roundKey k = roundOfKey(t.substr(slash + 1));
  if (!k.ok) return {};
  return RoundSubject{std::string(id), k.Round, k.PR, true};
}

// Tells two mistakes apart: a well-formed id that names no row, and text that is not an id at all,
// which is quoted back with a hint on the right form.
Error NoExploration(std::string_view id) {
  const std::string_view t = TrimSpace(id);
  if (MatchesExplorationID(t)) return MakeRefusal(fmt::format("there is no exploration {}.", t));
  return MakeRefusal(
      fmt::format("{} is not an exploration — an exploration is E-n, as `explore list` prints it.", Quote(t)));
}

// ---- loads and guards ----

const std::string_view kExplorationColumns =
    "id, title, question, state, repository, document_ref, created_by_session, created_by_agent, created_at, "
    "updated_at, shelved_at, shelve_words, reopened_at, handed_at, handoff_ref, hand_words, poster_ref";

// Reads by position in the order of kExplorationColumns. The width check catches a column added to
// one side only; it cannot notice two columns that swapped places, so keep both lists in step.
Result<Exploration> scanExploration(const store::Stmt& st) {
  if (st.ColumnCount() != 17) return ::kesh::Fail(Code::kInternal, "work: an exploration row of the wrong width");
  Exploration e;
  e.ID = st.Text(0);
  e.Title = st.Text(1);
  e.Question = st.Text(2);
  e.State = st.Text(3);
  e.Repository = st.Text(4);
  e.DocumentRef = st.Text(5);
  e.CreatedBySession = st.Text(6);
  e.CreatedByAgent = st.Text(7);
  e.CreatedAt = unstampOrZero(st.TextView(8));
  e.UpdatedAt = unstampOrZero(st.TextView(9));
  e.ShelvedAt = nullTime(st, 10);
  e.ShelveWords = st.Text(11);
  e.ReopenedAt = nullTime(st, 12);
  e.HandedAt = nullTime(st, 13);
  e.HandoffRef = st.Text(14);
  e.HandWords = st.Text(15);
  e.PosterRef = st.Text(16);
  return e;
}

Result<Exploration> loadExplorationRow(store::Db& q, std::string_view id) {
  const std::string t(TrimSpace(id));
  const std::string what = fmt::format("work: reading exploration {}", t);
  static const std::string sql = fmt::format("SELECT {} FROM explorations WHERE id = ?", kExplorationColumns);
  std::optional<Result<Exploration>> e;
  // The callback runs only when a row exists, so e stays empty otherwise. That is why the checks
  // below go in this order: the read failed, no row was found, the row could not be scanned.
  // Looking into e before found would touch an empty optional.
  Result<bool> found = store::FirstRow(
      q, {sql}, [&](const store::Stmt& row) { e = scanExploration(row); }, t);
  if (!found) return ::kesh::Fail(explorationReadFailed(std::move(found).error(), what));
  if (!*found) return ::kesh::Fail(NoExploration(t));
  if (!*e) return ::kesh::Fail(explorationReadFailed(std::move(*e).error(), what));
  return std::move(*e);
}

// Overrides the stored state with "planned" while the newest plan is not stopped, but only for
// "open" and "handed"; a shelved exploration stays shelved whatever its plan does. Plans and
// PlanStopped must be filled before the call.
std::string explorationStateWord(const ExplorationView& v) {
  const std::string& s = v.Exploration.State;
  if (!v.Plans.empty() && !v.PlanStopped && (s == "open" || s == "handed")) return "planned";
  return s;
}

// Loads the row and its newest plan alone, which is all the state word needs. Rounds, questions
// and the other derived fields stay at their defaults, so the result suits refuseUnlessExploring
// and not StateSentence. The plan's number is compared as an integer, since as text P-9 would sort
// above P-10.
Result<ExplorationView> loadExplorationGuard(store::Db& q, std::string_view id) {
  ExplorationView v;
  KESH_ASSIGN_OR_RETURN(v.Exploration, loadExplorationRow(q, id));
  const std::string& e = v.Exploration.ID;
  const std::string what = fmt::format("work: reading the plans made from {}", e);
  Result<bool> found = store::FirstRow(
      q,
      {"SELECT id, state FROM plans WHERE exploration_id = ? ORDER BY CAST(substr(id, 3) AS "
       "INTEGER) DESC LIMIT 1"},
      [&](const store::Stmt& row) {
        v.Plans.push_back(row.Text(0));
        v.PlanStopped = row.TextView(1) == "stopped";
      },
      e);
  if (!found) return ::kesh::Fail(explorationReadFailed(std::move(found).error(), what));
  v.StateWord = explorationStateWord(v);
  return v;
}

// Lets work continue only in the state "open". The participle is set into sentences such as
// "nothing more is … on it", so it must be a past participle.
Status refuseUnlessExploring(std::string_view participle, const ExplorationView& v) {
  const std::string& id = v.Exploration.ID;
  const std::string& w = v.StateWord;
  if (w == "open") return Ok();
  if (w == "handed") {
    const std::string doc = v.Exploration.HandoffRef.empty() ? "no document recorded" : v.Exploration.HandoffRef;
    return ::kesh::Fail(MakeRefusal(fmt::format(
        "{} was handed to mirel ({}) — nothing more is {} on it; your owner reopens it with their words if they "
        "want it explored again.",
        id, doc, participle)));
  }
  if (w == "planned") {
    const std::string plan = v.Plans.empty() ? std::string() : v.Plans.front();
    return ::kesh::Fail(MakeRefusal(fmt::format(
        "{} is planned — {} was made from it, so nothing more is {} on it; the plan goes on as the board says.", id,
        plan, participle)));
  }
  if (w == "shelved") {
    return ::kesh::Fail(MakeRefusal(
        fmt::format("{} is shelved — nothing is {} on it until your owner reopens it with their words (`kesh "
                    "explore reopen {} \"words\"`).",
                    id, participle, id)));
  }
  // Any word not handled above is refused as well, so a state added elsewhere blocks writes here
  // until it gets its own branch.
  return ::kesh::Fail(MakeRefusal(fmt::format(
      "{} is in a state this Kesh does not know ({}) — nothing was written; a newer Kesh wrote it.", id, Quote(w))));
}

// Finds the highest-numbered round that meets the extra condition, or none. The condition is
// pasted into the SQL right after the id's placeholder, so it must start with " AND" and carry no
// placeholder of its own: the id is the one value bound.
Result<std::optional<ExplorationRound>> oneRound(store::Db& q, std::string_view id, roundCondition extra) {
  const std::string t(TrimSpace(id));
  const std::string what = fmt::format("work: reading {}'s rounds", t);
  std::optional<ExplorationRound> r;
  Result<bool> found = store::FirstRow(
      q,
      {fmt::format(
          "SELECT {} FROM exploration_rounds WHERE exploration_id = ?{} ORDER BY n DESC LIMIT 1",
          kExplorationRoundColumns, extra.text)},
      [&](const store::Stmt& row) { r = scanExplorationRound(row); }, t);
  if (!found) return ::kesh::Fail(explorationReadFailed(std::move(found).error(), what));
  return r;
}

// Returns the newest open round, provided this session is the one working it. Having no open round
// and having one tied to another session are separate refusals, because only the first is cured by
// calling `round`. The phrase completes "only the session tied to a round … on it".
Result<ExplorationRound> tiedRound(store::Db& q, std::string_view id, std::string_view session,
                                   std::string_view phrase) {
  const std::string t(TrimSpace(id));
  KESH_ASSIGN_OR_RETURN(std::optional<ExplorationRound> r, oneRound(q, t, " AND ended_at IS NULL"));
  if (!r) {
    return ::kesh::Fail(MakeRefusal(fmt::format(
        "this session has no open round of {} — call `round` first, which ties this session to a new round.", t)));
  }
  if (r->Session != TrimSpace(session)) {
    return ::kesh::Fail(MakeRefusal(
        fmt::format("round {} of {} is being worked by session {} — only the session tied to a round {} on it.",
                    r->N, t, r->Session, phrase)));
  }
  return *r;
}

// Finds the latest question a round put to the owner, answered or not. The second GLOB leaves out
// keys such as "round-3-pr", which belong to pull requests. An exploration with no such question
// gives an empty optional, not an error.
Result<std::optional<HumanRequest>> newestRoundQuestion(store::Db& q, std::string_view id) {
  const std::string t(TrimSpace(id));
  const std::string what = fmt::format("work: reading {}'s round question", t);
  static const std::string sql = fmt::format(
      "SELECT {} FROM human_requests WHERE step_plan = ? AND step_key GLOB 'round-*' AND step_key NOT GLOB '*-pr' "
      "ORDER BY id DESC LIMIT 1",
      kRequestColumns);
  std::optional<Result<HumanRequest>> r;
  Result<bool> found = store::FirstRow(
      q, {sql}, [&](const store::Stmt& row) { r = scanRequest(row); }, t);
  if (!found) return ::kesh::Fail(explorationReadFailed(std::move(found).error(), what));
  if (!*found) return std::optional<HumanRequest>();
  if (!*r) return ::kesh::Fail(explorationReadFailed(std::move(*r).error(), what));
  return std::optional<HumanRequest>(std::move(**r));
}

// ---- paths inside the repository ----

std::optional<std::string> repoPath(std::string_view raw) {
  // Turns a path as typed into one clean form with forward slashes, or none when it is not
  // acceptable. Line breaks and "://" are ruled out first, so a link is never taken for a path.
  const std::string_view t = TrimSpace(raw);
  if (t.empty() || Contains(t, "\n") || Contains(t, "\r") || Contains(t, "://")) return std::nullopt;
  if (!CheckRepoRelative(t)) return std::nullopt;
  // Backslashes are replaced before cleaning so that they count as separators: "docs\a\..\plan.md"
  // becomes "docs/plan.md". Checking for "." afterwards also catches "docs/..", which names the
  // repository's root.
  std::string clean = path::Clean(ReplaceAll(t, "\\", "/"));
  if (clean == ".") return std::nullopt;
  // Whole segments are compared, so "a/.git/config" is refused while ".gitignore" passes.
  for (const std::string& seg : Split(clean, "/"))
    if (seg == ".git") return std::nullopt;
  return clean;
}

// Gives a blank value its own wording, since quoting an empty string back would tell the user
// little.
Error repoPathRefusal(std::string_view raw, std::string_view name, std::string_view description) {
  if (!TrimSpace(raw).empty()) {
    return MakeRefusal(fmt::format("{} is not a path inside the repository — the `{}` field is \"{}\". Nothing was "
                                   "written.",
                                   Quote(raw), name, description));
  }
  return MakeRefusal(fmt::format("the `{}` field is empty — it is \"{}\". Nothing was written.", name, description));
}

// Accepts a file name with the given extension in any letter case. Only clean is lowered, so ext
// must be passed in lower case with its dot: "Docs/Plan.MD" passes for ".md".
bool hasExt(std::string_view raw, std::string_view clean, std::string_view ext) {
  const std::string_view t = TrimSpace(raw);
  // This looks at the raw text because a trailing slash, which says a directory was meant, may be
  // gone from the clean path.
  if (t.ends_with('/') || t.ends_with('\\')) return false;
  const std::string lower = ToLower(clean);
  if (!std::string_view(lower).ends_with(ext)) return false;
  const size_t slash = lower.rfind('/');
  const std::string_view last = slash == std::string::npos ? std::string_view(lower) : std::string_view(lower).substr(slash + 1);
  // A last segment that is nothing but the extension, as in "docs/.md", has no name and does not
  // count.
  return last != ext;
}

Error extRefusal(std::string_view raw, std::string_view kind, std::string_view rule, std::string_view example,
                 std::string_view instruction) {
  return MakeRefusal(fmt::format("{} is not an {} — {}, e.g. {}. {} Nothing was written.", Quote(TrimSpace(raw)),
                                 kind, rule, example, instruction));
}

// ---- views ----

mergeState roundMerged(const std::vector<HumanRequest>& questions, int64_t round, std::string_view link) {
  // Looks for the pull request question of this round that declares this very link, and reports a
  // merge only if an event answered it. The questions must come newest first, because the first
  // match decides. A round without a link has no merge to report.
  if (link.empty()) return {};
  for (const HumanRequest& q : questions) {
    const roundKey k = roundOfKey(q.StepKey);
    if (!k.ok || !k.PR || k.Round != round) continue;
    if (!q.SatisfiedBy || q.SatisfiedBy->URL != link) continue;
    if (q.AnsweredAt && q.AnsweredVia == "event") return mergeState{true, q.AnsweredAt};
    // The newest matching question is still open or was answered some other way, so the search
    // ends here; an older question with the same link must not report a merge in its place.
    return {};
  }
  return {};
}

namespace {

// The document and poster versions, from the newest round that recorded each.
void resolveExplorationPointers(ExplorationView& v) {
  // Both pointers start afresh with the reference from the row, and Round stays 0 when no round
  // recorded a version. The two are sought separately: if round 5 recorded only a document and
  // round 3 a poster, the document points at 5 and the poster at 3, each with its own round's
  // link.
  v.Document = ExplorationDocument{.Ref = v.Exploration.DocumentRef};
  v.Poster = ExplorationDocument{.Ref = v.Exploration.PosterRef};
  v.documentPR.clear();
  v.posterPR.clear();
  bool doc = false, poster = false;
  for (auto it = v.Rounds.rbegin(); it != v.Rounds.rend() && !(doc && poster); ++it) {
    if (!doc && !it->DocumentVersion.empty()) {
      doc = true;
      v.Document.Version = it->DocumentVersion;
      v.Document.Round = it->N;
      v.documentPR = it->PRURL;
    }
    if (!poster && !it->PosterVersion.empty()) {
      poster = true;
      v.Poster.Version = it->PosterVersion;
      v.Poster.Round = it->N;
      v.posterPR = it->PRURL;
    }
  }
}

// The rest of the view from its questions, newest first.
void completeExplorationView(ExplorationView& v, const std::vector<HumanRequest>& questions) {
  v.RoundsTotal = static_cast<int64_t>(v.Rounds.size());
  // True while the newest plan has not been stopped. An exploration with such a plan counts as
  // handed even when its stored state is not "handed"; a stopped plan leaves the plan id in the
  // handoff empty.
  const bool goesOn = !v.Plans.empty() && !v.PlanStopped;
  v.Handed.reset();
  if (v.Exploration.State == "handed" || goesOn)
    v.Handed = ExplorationHandoff{v.Exploration.HandoffRef, goesOn ? v.Plans.front() : std::string()};
  if (v.Document.Round > 0) {
    const mergeState m = roundMerged(questions, v.Document.Round, v.documentPR);
    v.Document.Merged = m.merged;
    v.Document.MergedAt = m.at;
  }
  if (v.Poster.Round > 0) {
    const mergeState m = roundMerged(questions, v.Poster.Round, v.posterPR);
    v.Poster.Merged = m.merged;
    v.Poster.MergedAt = m.at;
  }
  v.LastRoundAt.reset();
  v.Live.clear();
  int64_t liveRound = 0;
  if (!v.Rounds.empty()) v.LastRoundAt = v.Rounds.back().StartedAt;
  // Walks back to the newest round without an end, which need not be the last round, and takes its
  // session as the live one.
  for (auto it = v.Rounds.rbegin(); it != v.Rounds.rend(); ++it) {
    if (it->EndedAt) continue;
    v.Live = it->Session;
    liveRound = it->N;
    break;
  }
  v.RoundQuestion.reset();
  v.Waiting.reset();
  // Only the newest question that is not a pull request's counts, hence the break at the end of
  // the body. StateWord must already be set, since a question is shown as waiting only while the
  // exploration is open.
  for (const HumanRequest& q : questions) {
    const roundKey k = roundOfKey(q.StepKey);
    if (!k.ok || k.PR) continue;
    v.RoundQuestion = q;
    if (!q.AnsweredAt && v.StateWord == "open")
      v.Waiting = ExplorationWaiting{q.ID, k.Round, q.AskedBySession};
    // A round that has asked its question is no longer shown as in progress, and this holds even
    // after the question is answered.
    if (liveRound != 0 && k.Round == liveRound) v.Live.clear();
    break;
  }
}

}  // namespace

// Completes rows into views, in the order given. With openOnly no view is dropped: those not open
// just have no questions read, so their merge and question fields stay unset. Callers that want
// open ones alone must filter by StateWord.
Result<std::vector<ExplorationView>> deriveExplorations(store::Db& q, std::vector<Exploration> rows,
                                                        bool openOnly) {
  std::vector<ExplorationView> out;
  if (rows.empty()) return out;
  out.reserve(rows.size());
  std::unordered_map<std::string, size_t> at;
  std::vector<std::string> ids;
  ids.reserve(rows.size());
  for (Exploration& e : rows) {
    // The id is copied into the list and the index before the row is moved away. The index holds
    // positions in out, which gets no further elements once this loop ends, so the pointers viewOf
    // hands out stay valid.
    ids.push_back(e.ID);
    at.emplace(e.ID, out.size());
    out.push_back(ExplorationView{.Exploration = std::move(e)});
  }
  auto viewOf = [&](std::string_view id) -> ExplorationView* {
    auto it = at.find(std::string(id));
    return it == at.end() ? nullptr : &out[it->second];
  };

  for (const auto& part : idParts(ids, kExplorationBound)) {
    Status s = eachExplorationRow(q,
                       fmt::format("SELECT {} FROM exploration_rounds WHERE exploration_id IN ({}) ORDER BY "
                                   "exploration_id, n",
                                   kExplorationRoundColumns, boundList(part.size())),
                       part, [&](const store::Stmt& st) -> Status {
                         // Rows arrive by ascending n, and the later steps rely on it when they
                         // take the last round as the newest.
                         if (ExplorationView* v = viewOf(st.TextView(0))) v->Rounds.push_back(scanExplorationRound(st));
                         return Ok();
                       });
    if (!s) return ::kesh::Fail(explorationReadFailed(std::move(s).error(), "work: reading the explorations' rounds"));
  }
  for (const auto& part : idParts(ids, kExplorationBound)) {
    Status s = eachExplorationRow(q,
                       fmt::format("SELECT exploration_id, round_n, topic, ref, helper_run, at FROM "
                                   "exploration_research WHERE exploration_id IN ({}) ORDER BY exploration_id, "
                                   "round_n, rowid",
                                   boundList(part.size())),
                       part, [&](const store::Stmt& st) -> Status {
                         ExplorationView* v = viewOf(st.TextView(0));
                         if (!v) return Ok();
                         v->Research.push_back(ExplorationResearch{st.Text(0), st.Int64(1), st.Text(2), st.Text(3),
                                                                   st.Text(4), unstampOrZero(st.TextView(5))});
                         return Ok();
                       });
    if (!s) return ::kesh::Fail(explorationReadFailed(std::move(s).error(), "work: reading the explorations' research"));
  }
  for (const auto& part : idParts(ids, kExplorationBound)) {
    Status s = eachExplorationRow(q,
                       fmt::format("SELECT exploration_id, id, state FROM plans WHERE exploration_id IN ({}) ORDER "
                                   "BY CAST(substr(id, 3) AS INTEGER) DESC",
                                   boundList(part.size())),
                       part, [&](const store::Stmt& st) -> Status {
                         ExplorationView* v = viewOf(st.TextView(0));
                         if (!v) return Ok();
                         // The newest plan comes first, so its state alone sets PlanStopped: with
                         // P-9 stopped and P-12 not, PlanStopped is false. This must run before
                         // the push, while Plans is still empty.
                         if (v->Plans.empty()) v->PlanStopped = st.TextView(2) == "stopped";
                         v->Plans.push_back(st.Text(1));
                         return Ok();
                       });
    if (!s)
      return ::kesh::Fail(explorationReadFailed(std::move(s).error(), "work: reading the plans made from the explorations"));
  }

  // The exact questions each view needs: its newest round's, and the pull
  // request questions of the rounds behind its document and poster.
  struct asked {
    std::vector<std::string> ids;    // exploration ids, once each
    std::vector<std::string> pairs;  // step_plan, step_key, ...
  };
  std::vector<asked> batches(1);
  for (ExplorationView& v : out) {
    // Needs the rounds read above, and the state word needs the plans. Both results are used just
    // below to choose which questions to read.
    resolveExplorationPointers(v);
    v.StateWord = explorationStateWord(v);
    if ((openOnly && v.StateWord != "open") || v.Rounds.empty()) continue;
    std::vector<std::string> keys = {fmt::format("round-{}", v.Rounds.back().N)};
    if (!v.documentPR.empty()) keys.push_back(fmt::format("round-{}-pr", v.Document.Round));
    // When document and poster come from the same round, one key serves both.
    if (!v.posterPR.empty() && v.Poster.Round != v.Document.Round)
      keys.push_back(fmt::format("round-{}-pr", v.Poster.Round));
    // A view adds one value for its id and two for each key, so at most 7 with three keys. At 7
    // each, 4285 views take 29995 values; the next would make 30002, so it starts a new batch. A
    // view is never split between two batches.
    if (batches.back().ids.size() + batches.back().pairs.size() + 1 + 2 * keys.size() > kExplorationBound)
      batches.emplace_back();
    asked& b = batches.back();
    b.ids.push_back(v.Exploration.ID);
    for (std::string& k : keys) {
      b.pairs.push_back(v.Exploration.ID);
      b.pairs.push_back(std::move(k));
    }
  }
  std::unordered_map<std::string, std::vector<HumanRequest>> groups;
  for (const asked& b : batches) {
    if (b.ids.empty()) continue;
    std::string values;
    for (size_t i = 0; i < b.pairs.size(); i += 2) values += i ? ",(?,?)" : "(?,?)";
    // The arguments must follow the order of the placeholders in the statement: first all ids,
    // then the plan and key pairs.
    std::vector<std::string> args = b.ids;
    args.insert(args.end(), b.pairs.begin(), b.pairs.end());
    Status s = eachExplorationRow(q,
                       fmt::format("SELECT {} FROM human_requests WHERE step_plan IN ({}) AND (step_plan, step_key) "
                                   "IN (VALUES {}) ORDER BY id DESC",
                                   kRequestColumns, boundList(b.ids.size()), values),
                       args, [&](const store::Stmt& st) -> Status {
                         KESH_ASSIGN_OR_RETURN(HumanRequest r, scanRequest(st));
                         // Rows come by descending id, so each group is newest first, as
                         // completeExplorationView and roundMerged require.
                         groups[r.StepPlan].push_back(std::move(r));
                         return Ok();
                       });
    if (!s) return ::kesh::Fail(explorationReadFailed(std::move(s).error(), "work: reading the explorations' questions"));
  }
  // Views without questions are still completed, against this shared empty list, so that their
  // round totals, handoff and live session are filled too.
  static const std::vector<HumanRequest> none;
  for (ExplorationView& v : out) {
    auto g = groups.find(v.Exploration.ID);
    completeExplorationView(v, g == groups.end() ? none : g->second);
  }
  return out;
}

// Lists each round that has a link, in round order, with its merge state. It reads the pull
// request questions of all rounds, because deriveExplorations fetches only those behind the
// current document and poster. The view's rounds must be loaded already.
Result<std::vector<ExplorationPullRequest>> roundPullRequests(store::Db& q, const ExplorationView& v) {
  const std::string& id = v.Exploration.ID;
  static const std::string sql = fmt::format(
      "SELECT {} FROM human_requests WHERE step_plan = ? AND step_key LIKE 'round-%-pr' ORDER BY id DESC",
      kRequestColumns);
  auto questions = queryAll<HumanRequest>(q, scanRequest, sql, id);
  if (!questions)
    return ::kesh::Fail(explorationReadFailed(std::move(questions).error(), fmt::format("work: reading {}'s pull requests", id)));
  std::vector<ExplorationPullRequest> out;
  for (const ExplorationRound& r : v.Rounds) {
    if (r.PRURL.empty()) continue;
    const mergeState m = roundMerged(*questions, r.N, r.PRURL);
    out.push_back(ExplorationPullRequest{r.N, r.PRURL, m.merged, m.at});
  }
  return out;
}

Result<ExplorationView> loadExplorationView(store::Db& q, std::string_view id, bool withEvents) {
  KESH_ASSIGN_OR_RETURN(Exploration row, loadExplorationRow(q, id));
  std::vector<Exploration> rows;
  rows.push_back(std::move(row));
  // One row in gives exactly one view out, so taking the front below is sound.
  KESH_ASSIGN_OR_RETURN(std::vector<ExplorationView> views, deriveExplorations(q, std::move(rows), false));
  ExplorationView v = std::move(views.front());
  // Without withEvents, the history and the list of pull requests are left empty and their two
  // reads are skipped.
  if (!withEvents) return v;
  const std::string& e = v.Exploration.ID;
  auto events = queryAll<ExplorationEvent>(
      q,
      [](const store::Stmt& st) -> Result<ExplorationEvent> {
        return ExplorationEvent{st.Int64(0), st.Text(1), unstampOrZero(st.TextView(2)), st.Text(3), st.Text(4),
                                explorationData(st.TextView(5))};
      },
      "SELECT id, exploration_id, at, kind, actor, data FROM exploration_events WHERE exploration_id = ? ORDER BY id",
      e);
  if (!events) return ::kesh::Fail(explorationReadFailed(std::move(events).error(), fmt::format("work: reading {}'s history", e)));
  v.Events = std::move(*events);
  KESH_ASSIGN_OR_RETURN(v.PullRequests, roundPullRequests(q, v));
  return v;
}

Result<std::vector<ExplorationView>> listExplorationsOn(const Context&, store::Db& q, std::string_view repository,
                                                        bool openOnly) {
  // An empty key means no filter, so explorations of every repository are listed. The WHERE clause
  // and the bound key below both hang on this same test and must change together.
  const std::string key = RepositoryKey(repository);
  std::string sql = fmt::format("SELECT {} FROM explorations", kExplorationColumns);
  if (!key.empty()) sql += " WHERE repository_key = ?";
  sql += " ORDER BY CAST(substr(id, 3) AS INTEGER) DESC";
  // One of two texts: from the connection's cache, not prepared at every board read.
  const store::Query query{sql};
  auto rows = key.empty() ? store::AllOf<Exploration>(q, query, scanExploration)
                          : store::AllOf<Exploration>(q, query, scanExploration, key);
  if (!rows) return ::kesh::Fail(explorationReadFailed(std::move(rows).error(), "work: reading the explorations"));
  return deriveExplorations(q, std::move(*rows), openOnly);
}

// Describes the state to the owner in one line, for example "open — reopened · P-3 stopped, round
// 4's question waits on you". It expects a view from deriveExplorations, since it reads the round
// total, the live session and the waiting question.
std::string StateSentence(const ExplorationView& v) {
  const std::string& w = v.StateWord;
  const std::string plan = v.Plans.empty() ? std::string() : v.Plans.front();
  if (w == "open") {
    std::string s = v.Exploration.ReopenedAt ? "open — reopened" : "open";
    // A plan listed here must be stopped, or the state word would be "planned". The same reasoning
    // holds for the handed case below.
    if (!v.Plans.empty()) s += " · " + plan + " stopped";
    if (!v.Live.empty()) s += fmt::format(", round {} in progress", v.RoundsTotal);
    if (v.Waiting) s += fmt::format(", round {}'s question waits on you", v.Waiting->Round);
    return s;
  }
  if (w == "handed") {
    if (!v.Plans.empty()) return "handed · " + plan + " stopped — a new plan can be made from it";
    const std::string& doc = v.Exploration.HandoffRef;
    return "handed to mirel — " + (doc.empty() ? std::string("no plan document recorded") : doc) +
           "; no plan names it yet";
  }
  if (w == "planned") return "planned — " + plan + " was made from it";
  if (w == "shelved") {
    std::string s = "shelved";
    if (!v.Exploration.ShelveWords.empty()) s += " — «" + v.Exploration.ShelveWords + "»";
    if (!v.Plans.empty()) {
      // A shelved state is never overridden by a plan, so here the plan may be either stopped or
      // still going, and the sentence has to say which.
      s += v.PlanStopped
               ? fmt::format(" ({} was made from it before it was shelved, and is stopped)", plan)
               : fmt::format(" ({} was made from it before it was shelved; that plan goes on as the board says)", plan);
    }
    return s;
  }
  return fmt::format("in a state this Kesh does not know ({}) — a newer Kesh wrote it", Quote(w));
}

}  // namespace kesh::work
