// Declarations that a pull request's merge answers a question.

#include "work/eventanswer.h"

#include <fmt/format.h>

#include <algorithm>
#include <charconv>
#include <map>
#include <set>
#include <vector>

#include "base/json_record.h"
#include "base/strconv.h"
#include "base/strings.h"
#include "repos/git_queries.h"
#include "store/db.h"
#include "work/refs.h"
#include "work/rows.h"
#include "work/stamp.h"
#include "work/store.h"

namespace kesh::work {
namespace {

std::string_view trimSlashes(std::string_view s) {
  while (!s.empty() && s.front() == '/') s.remove_prefix(1);
  while (!s.empty() && s.back() == '/') s.remove_suffix(1);
  return s;
}

std::vector<std::string_view> splitSlash(std::string_view s) {
  std::vector<std::string_view> out;
  size_t from = 0;
  for (;;) {
    const size_t at = s.find('/', from);
    out.push_back(s.substr(from, at == std::string_view::npos ? std::string_view::npos : at - from));
    if (at == std::string_view::npos) return out;
    from = at + 1;
  }
}

std::string repoShape() {
  return fmt::format("`{}/Owner/name`", outputs::GitHubHost);
}

constexpr std::string_view kLeftQuote = "\u201c";
constexpr std::string_view kRightQuote = "\u201d";

// The link inside a word: after the last opening mark before its "://",
// without the punctuation that closes a sentence or a bracket.
std::string_view linkIn(std::string_view word) {
  const size_t scheme = word.find("://");
  std::string_view head = word.substr(0, scheme);
  size_t start = 0;
  for (size_t i = 0; i < head.size(); ++i) {
    if (std::string_view("(<[\"'`").find(head[i]) != std::string_view::npos) start = i + 1;
    if (head.substr(i).starts_with(kLeftQuote)) start = i + kLeftQuote.size();
  }
  std::string_view link = word.substr(start);
  for (;;) {
    if (link.ends_with(kRightQuote)) {
      link.remove_suffix(kRightQuote.size());
    } else if (!link.empty() && std::string_view(".,;:!?)]}>\"'`").find(link.back()) != std::string_view::npos) {
      link.remove_suffix(1);
    } else {
      return link;
    }
  }
}

}  // namespace

std::vector<QuestionPR> QuestionPRCandidates(std::string_view question, const std::optional<SatisfiedBy>& declared) {
  std::vector<QuestionPR> found;
  std::vector<std::string> keys;
  auto add = [&](std::string url, const Ref& ref, bool is_declared) {
    const std::string key = ToLower(ref.Repo) + "#" + ref.ID;
    for (size_t i = 0; i < keys.size(); ++i) {
      if (keys[i] == key) {
        found[i].Declared = found[i].Declared || is_declared;
        return;
      }
    }
    int64_t n = 0;
    const char* end = ref.ID.data() + ref.ID.size();
    auto [ptr, ec] = std::from_chars(ref.ID.data(), end, n);
    if (ref.ID.empty() || ec != std::errc() || ptr != end) return;
    keys.push_back(key);
    QuestionPR pr;
    pr.URL = std::move(url);
    pr.Number = n;
    pr.Declared = is_declared;
    found.push_back(std::move(pr));
  };
  for (const std::string& word : Fields(question)) {
    if (word.find("://") == std::string::npos) continue;
    const std::string_view link = linkIn(word);
    auto ref = RefFromURL(link);
    if (ref && ref->Kind == "pull_request") add(std::string(link), *ref, false);
  }
  if (declared) {
    if (auto canon = canonicalPR(declared->URL)) add(canon->url, canon->ref, true);
  }
  if (found.size() <= 6) return found;
  const bool any_declared = std::any_of(found.begin(), found.end(), [](const QuestionPR& p) { return p.Declared; });
  size_t room = any_declared ? 5 : 6;
  std::vector<QuestionPR> kept;
  for (QuestionPR& p : found) {
    if (p.Declared) {
      kept.push_back(std::move(p));
    } else if (room > 0) {
      --room;
      kept.push_back(std::move(p));
    }
  }
  return kept;
}

std::optional<canonicalLink> canonicalPR(std::string_view raw) {
  const std::string_view link = TrimSpace(raw);
  auto ref = RefFromURL(link);
  if (!ref || ref->Kind != "pull_request") return std::nullopt;
  auto parts = refParts(link);
  if (!parts) return std::nullopt;
  const std::string host = ToLower(parts->host);
  canonicalLink out;
  out.ref = Ref{ref->Kind, ref->Repo, ref->ID, "", Time{}};
  if (host == outputs::GitHubHost) {
    out.url = fmt::format("https://{}/{}/{}/pull/{}", host, parts->owner, parts->name, parts->number);
    return out;
  }
  // Every path segment, as written; scheme, query and fragment dropped.
  std::string_view rest = link;
  if (size_t scheme = rest.find("://"); scheme != std::string_view::npos) rest.remove_prefix(scheme + 3);
  if (size_t end = rest.find_first_of("?#"); end != std::string_view::npos) rest = rest.substr(0, end);
  const size_t slash = rest.find('/');
  std::string path;
  if (slash != std::string_view::npos) {
    for (std::string_view seg : splitSlash(rest.substr(slash + 1))) {
      if (seg.empty()) continue;
      path += "/";
      path += seg;
    }
  }
  out.url = "https://" + host + path;
  return out;
}

Result<std::optional<checkedSatisfiedBy>> normalizeSatisfiedBy(std::string_view task,
                                                               const std::optional<SatisfiedBy>& given,
                                                               std::string_view kind) {
  if (!given) return std::optional<checkedSatisfiedBy>{};
  const std::string id(task);
  const std::string url(TrimSpace(given->URL));
  const std::string repo(trimSlashes(TrimSpace(given->Repo)));
  std::string_view number = TrimSpace(given->Number);
  if (number.starts_with('#')) number.remove_prefix(1);
  std::string state = ToLower(TrimSpace(given->State));
  if (url.empty() && repo.empty() && number.empty()) {
    if (state.empty()) return std::optional<checkedSatisfiedBy>{};
  } else if (state.empty()) {
    state = "merged";
  }
  if (state != "merged") {
    return ::kesh::Fail(MakeRefusal(
        fmt::format("satisfied_by can only name a pull request MERGING — {} is not a state that answers a "
                    "question for you. Leave it out and your owner answers it.",
                    Quote(given->State)),
        id));
  }
  if (kind != "words") {
    return ::kesh::Fail(MakeRefusal(
        "satisfied_by is for a `words` question: the merge answers in words, and it never picks one of the "
        "options you offered your owner. Ask it as `words`, or leave satisfied_by out.",
        id));
  }
  std::string link = url;
  if (link.empty()) {
    if (number.empty() || repo.empty()) {
      return ::kesh::Fail(MakeRefusal(
          fmt::format("satisfied_by names the pull request by its `url`, or by its `number` and `repo` together "
                      "({}, or `Owner/name` on GitHub) — Kesh does not guess which repository a bare number is in.",
                      repoShape()),
          id));
    }
    for (char c : number) {
      if (c < '0' || c > '9') {
        return ::kesh::Fail(MakeRefusal(
            fmt::format("satisfied_by's `number` is the pull request's number, digits only — {} is not one.",
                        Quote(given->Number)),
            id));
      }
    }
    const std::vector<std::string_view> parts = splitSlash(repo);
    if (parts.size() == 2) {
      link = fmt::format("https://{}/{}/{}/pull/{}", outputs::GitHubHost, parts[0], parts[1], number);
    } else if (parts.size() == 3) {
      link = fmt::format("https://{}/{}/{}/pull/{}", parts[0], parts[1], parts[2], number);
    } else {
      return ::kesh::Fail(MakeRefusal(
          fmt::format("satisfied_by's `repo` is {}, or `Owner/name` on GitHub — {} is neither.", repoShape(),
                      Quote(given->Repo)),
          id));
    }
  }
  auto canon = canonicalPR(link);
  if (!canon) {
    return ::kesh::Fail(MakeRefusal(
        fmt::format("satisfied_by's `url` must be a pull request's own link — {} is not one.", Quote(link)), id));
  }
  checkedSatisfiedBy out;
  out.declared = SatisfiedBy{canon->url, canon->ref.Repo, canon->ref.ID, "merged"};
  out.ref = canon->ref;
  return std::optional<checkedSatisfiedBy>{std::move(out)};
}

}  // namespace kesh::work

namespace kesh::work {
namespace {

// Open questions that still wait on a merge: a task's while it waits for
// its owner, a step's while its plan is in motion, a round's while its
// exploration is not shelved.
constexpr std::string_view kOpenDeclared =
    "FROM human_requests AS r WHERE r.answer IS NULL AND COALESCE(r.satisfied_by_url, '') != '' AND ("
    "EXISTS (SELECT 1 FROM tasks AS t WHERE t.id = r.task_id AND t.state = 'waiting_for_human') "
    "OR EXISTS (SELECT 1 FROM plans AS p WHERE p.id = r.step_plan AND p.state = 'in_motion') "
    "OR EXISTS (SELECT 1 FROM explorations AS e WHERE e.id = r.step_plan AND e.state != 'shelved')) "
    "ORDER BY r.id";

std::string canonicalOrAsIs(std::string_view link) {
  if (auto c = canonicalPR(link)) return c->url;
  return std::string(link);
}

// The merge's facts as the answer event carries them.
struct mergeEvent {
  std::string url;
  std::string state;
  std::string at;
  std::string sha;
};
KESH_JSON_RECORD(mergeEvent, KESH_F(url, "url"), KESH_F(state, "state"), KESH_F(at, "at"), KESH_F(sha, "sha"));

}  // namespace

Result<std::optional<Answered>> SQLite::AnswerByEvent(const Context& ctx, std::string_view subject,
                                                      const RefStateChange& c) {
  const std::string subj(TrimSpace(subject));
  if (subj.empty() || TrimSpace(c.Ref.ID).empty() || TrimSpace(c.To).empty()) return std::optional<Answered>{};
  if (const std::string kind = SubjectKind(subj); kind == "step" || kind == "round") {
    return answerSubjectByEvent(ctx, kind, subj, c);
  }
  const std::string repo = ToLower(TrimSpace(c.Ref.Repo));
  const std::string sha(TrimSpace(c.SHA));
  std::optional<Answered> out;
  Status done = withTxOn(ctx, "work.answer_by_event", subj, [&](store::Db& tx) -> Status {
    out.reset();
    KESH_ASSIGN_OR_RETURN(Task t, loadTask(*this, tx, subj));
    if (t.State != "waiting_for_human") return Ok();
    KESH_ASSIGN_OR_RETURN(std::optional<HumanRequest> q, oldestOpenQuestion(tx, subj));
    // Only the oldest open question can be answered; a newer one waits.
    if (!q || !q->SatisfiedBy) return Ok();
    const SatisfiedBy& d = *q->SatisfiedBy;
    if (d.Repo != repo || d.Number != c.Ref.ID || d.State != c.To) return Ok();
    const Time at = now();
    const std::string line = c.Line();
    auto up = tx.Run(
        "UPDATE human_requests SET answer = ?, answered_at = ?, answered_via = 'event', relayed_by_session = '', "
        "answer_options = '', answered_by = '', event_at = ?, event_sha = ? WHERE id = ?",
        line, stamp(at), stamp(c.At), sha, q->ID);
    if (!up) {
      return ::kesh::Fail(Wrap(std::move(up).error(), fmt::format("work: storing the merge's answer on {}", subj)));
    }
    std::map<std::string, json::Raw> extra;
    extra["answer"] = rawOf(line);
    extra["answered_by"] = rawOf(std::string());
    extra["via"] = rawOf(std::string("event"));
    extra["event"] = rawOf(mergeEvent{d.URL, c.To, stamp(c.At), sha});
    KESH_ASSIGN_OR_RETURN(auto settled,
                          settleAnswered(tx, t.State, at, *q, "the daemon's forge poll", std::nullopt, extra));
    out = std::move(settled.first);
    out->Repository = out->Task.Repository;
    return Ok();
  });
  if (!done) return ::kesh::Fail(std::move(done).error());
  return out;
}

Result<std::vector<std::string>> SQLite::OpenDeclaredPRs(const Context& ctx) {
  constexpr std::string_view what = "work: reading the pull requests open questions were declared on";
  std::vector<std::string> out;
  std::set<std::string> seen;
  auto keep = [&](std::string link) {
    if (seen.insert(ToLower(link)).second) out.push_back(std::move(link));
  };
  {
    auto c = conn();
    if (!c) return ::kesh::Fail(Wrap(std::move(c).error(), what));
    auto st = (*c)->Prepare("SELECT r.satisfied_by_url " + std::string(kOpenDeclared));
    if (!st) return ::kesh::Fail(Wrap(std::move(st).error(), what));
    for (;;) {
      auto row = st->Step();
      if (!row) return ::kesh::Fail(Wrap(std::move(row).error(), "work: reading a declared pull request"));
      if (!*row) break;
      keep(canonicalOrAsIs(st->TextView(0)));
    }
  }
  KESH_ASSIGN_OR_RETURN(std::vector<std::string> handed, handedOffPRs(ctx));
  for (std::string& link : handed) keep(std::move(link));
  return out;
}

Result<std::vector<std::string>> SQLite::handedOffPRs(const Context& ctx) {
  KESH_ASSIGN_OR_RETURN(std::vector<HandedOffBranch> branches, HandedOffBranches(ctx));
  std::vector<std::string> out;
  for (const HandedOffBranch& b : branches) {
    if (b.State != "ready" && b.State != "waiting_for_human") continue;
    for (const Ref& r : b.Refs) {
      if (r.Kind != "pull_request" || r.Source != "session") continue;
      const std::string_view repo = trimSlashes(TrimSpace(r.Repo));
      const std::string_view id = TrimSpace(r.ID);
      if (repo.empty() || id.empty()) continue;
      // A repo without a host ("owner/name") names no place to poll.
      if (repo.substr(0, repo.find('/')).find('.') == std::string_view::npos) continue;
      if (auto c = canonicalPR(fmt::format("https://{}/pull/{}", repo, id))) out.push_back(std::move(c->url));
    }
  }
  return out;
}

Result<std::vector<DeclaredQuestion>> SQLite::OpenDeclaredQuestions(const Context&) {
  constexpr std::string_view what = "work: reading the questions declared answered by a pull request";
  auto c = conn();
  if (!c) return ::kesh::Fail(Wrap(std::move(c).error(), what));
  auto st = (*c)->Prepare(
      "SELECT COALESCE(r.task_id, ''), COALESCE(r.step_plan, ''), COALESCE(r.step_key, ''), "
      "COALESCE(r.satisfied_by_url, ''), COALESCE(r.satisfied_by_repo, ''), COALESCE(r.satisfied_by_number, ''), "
      "COALESCE(r.satisfied_by_state, '') " +
      std::string(kOpenDeclared));
  if (!st) return ::kesh::Fail(Wrap(std::move(st).error(), what));
  std::vector<DeclaredQuestion> out;
  for (;;) {
    auto row = st->Step();
    if (!row) return ::kesh::Fail(Wrap(std::move(row).error(), "work: reading a declared question"));
    if (!*row) break;
    DeclaredQuestion q;
    const std::string plan = st->Text(1);
    if (plan.empty()) {
      q.Task = st->Text(0);
    } else {
      q.Step = plan + "/" + st->Text(2);
    }
    q.SatisfiedBy = SatisfiedBy{canonicalOrAsIs(st->TextView(3)), st->Text(4), st->Text(5), st->Text(6)};
    out.push_back(std::move(q));
  }
  return out;
}

}  // namespace kesh::work
