#include "work/verdicts.h"

#include <fmt/format.h>

#include <set>

#include "base/strings.h"
#include "journal/journal.h"
#include "platform/words.h"
#include "store/db.h"
#include "work/additive.h"
#include "work/stamp.h"
#include "work/store.h"

namespace kesh::work {

bool AtUsageLimit(std::string_view proof) {
  std::string_view p = TrimSpace(proof);
  return p.size() > 40 && HasPrefix(p, kUsageLimitProof);
}

std::string EndingWords(std::string_view proof) {
  std::string_view p = TrimSpace(proof);
  return (AtUsageLimit(p) ? "ended at its usage limit: " : "ended with its session: ") + std::string(p);
}

std::string SpanWords(Duration span) {
  if (span >= kHour && span % kHour == Duration::zero()) return fmt::format("{}h", span / kHour);
  if (span >= kMinute) return fmt::format("{}m", RoundDuration(span, kMinute) / kMinute);
  Duration s = RoundDuration(span, kSecond);
  if (s >= kMinute) return "1m0s";
  return fmt::format("{}s", s / kSecond);
}

std::string ClockWords(Time t) { return FormatLayout(t, "15:04", LocalOffset(t)); }

std::map<std::string, Verdict> SQLite::verdictsFor(const std::vector<std::string>& sessions) {
  std::vector<std::string> ids;
  std::set<std::string> seen;
  bool blank = false;
  for (const std::string& s : sessions) {
    std::string id(TrimSpace(s));
    if (id.empty()) {
      blank = true;
      continue;
    }
    if (seen.insert(id).second) ids.push_back(std::move(id));
  }
  if (blank) ids.emplace_back();
  std::map<std::string, Verdict> given;
  if (verdicts_ && !ids.empty()) given = verdicts_(ids);
  std::map<std::string, Verdict> out;
  for (const std::string& id : ids) {
    auto it = given.find(id);
    if (it != given.end() && !it->second.State.empty()) {
      out[id] = it->second;
      continue;
    }
    Verdict v;
    v.State = "no_verdict";
    v.Proof = "nobody gave the judge a verdict on " + (id.empty() ? std::string("this session") : id);
    out[id] = std::move(v);
  }
  for (const std::string& s : sessions) out[s] = out[std::string(TrimSpace(s))];
  return out;
}

Status SQLite::noVerdictRow(const Context&, Time now, const journal::Change& row) {
  auto lease = conn();
  if (!lease) return ::kesh::Fail(Wrap(std::move(lease).error(), "work: beginning a transaction"));
  auto tx = (*lease)->BeginImmediate();
  if (!tx) return ::kesh::Fail(Wrap(std::move(tx).error(), "work: beginning a transaction"));
  journal::Exec ex = journal::Exec::Prepared(**lease);
  KESH_TRY(journal::Append(ex, now, row));
  if (auto st = tx->Commit(); !st) return ::kesh::Fail(Wrap(std::move(st).error(), "work: committing"));
  return Ok();
}

Status SQLite::noVerdictOnceIn(const Context& ctx, std::map<std::string, std::string>& said,
                               const std::string& key, const std::string& reason,
                               const journal::Change& row, Time now) {
  std::lock_guard lock(noVerdictMu_);
  auto it = said.find(key);
  if (it != said.end() && it->second == reason) return Ok();
  KESH_TRY(noVerdictRow(ctx, now, row));
  said[key] = reason;
  return Ok();
}

Status SQLite::noVerdictOnce(const Context& ctx, std::string_view task, int64_t attempt,
                             const std::string& reason, Time now) {
  journal::Change row;
  row.kind = "work.lease_sweep";
  row.entity = std::string(task);
  row.detail["attempt"] = attempt;
  row.detail["verdict"] = "no verdict: " + reason;
  return noVerdictOnceIn(ctx, noVerdictSaid_, fmt::format("{}#{}", task, attempt), reason, row, now);
}

void SQLite::keepNoVerdictIn(std::map<std::string, std::string>& said, const std::set<std::string>& keep) {
  std::lock_guard lock(noVerdictMu_);
  for (auto it = said.begin(); it != said.end();) it = keep.count(it->first) ? std::next(it) : said.erase(it);
}

void SQLite::keepNoVerdictFor(const std::vector<std::pair<std::string, int64_t>>& due) {
  std::set<std::string> keep;
  for (const auto& [task, n] : due) keep.insert(fmt::format("{}#{}", task, n));
  keepNoVerdictIn(noVerdictSaid_, keep);
}

void SQLite::forgetNoVerdictIn(std::map<std::string, std::string>& said, const std::string& key) {
  std::lock_guard lock(noVerdictMu_);
  said.erase(key);
}

void SQLite::forgetNoVerdict(std::string_view task, int64_t attempt) {
  forgetNoVerdictIn(noVerdictSaid_, fmt::format("{}#{}", task, attempt));
}

Result<PassedAt> SQLite::judgePassedAt(const Context&, store::Db& q) {
  auto v = metaValue(q, "judge_passed_at");
  if (!v) return ::kesh::Fail(Wrap(std::move(v).error(), "work: reading the judge's last pass"));
  if (!v->found) return PassedAt{};
  auto t = unstamp(v->value);
  if (!t) return ::kesh::Fail(Wrap(std::move(t).error(), "work: reading the judge's last pass"));
  return PassedAt{*t, true};
}

Result<PassedAt> SQLite::JudgePassedAt(const Context& ctx) {
  auto lease = conn();
  if (!lease) return ::kesh::Fail(Wrap(std::move(lease).error(), "work: reading the judge's last pass"));
  return judgePassedAt(ctx, **lease);
}

std::string SQLite::notConfirmedClause(const Context& ctx, store::Db& q) {
  auto passed = judgePassedAt(ctx, q);
  if (!passed) return "Kesh's daemon has not confirmed that session ended (when it last judged holds could not be read)";
  std::string when = passed->known ? "last judged holds at " + ClockWords(passed->at)
                                   : fmt::format("has not judged holds on {} yet", platform::kWords.this_machine);
  return "Kesh's daemon has not confirmed that session ended (it " + when + ")";
}

}  // namespace kesh::work
