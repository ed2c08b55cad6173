#include "team/puller.h"

#include <algorithm>
#include <memory>
#include <utility>

#include "team/intake.h"
#include "team/pulled/admit.h"
#include "team/pulled/gone.h"
#include "team/pulled/merge.h"
#include "team/pulled/prior.h"
#include "team/sender.h"

namespace kesh::team {
namespace {

// The merged board is for showing: it shares every person the merge
// leaves as it was with the admitted board (whose machines' texts as
// received admission and the cache read), and holds a copy, without those
// texts, of each person it changes. Admission has already dropped the
// person summaries' texts.
std::shared_ptr<const team::Board> mergedBeside(team::Board& admitted) {
  markFacts(admitted);
  return std::make_shared<const team::Board>(mergeSharing(admitted));
}

}  // namespace

bool Puller::Due(std::string_view team, std::string_view selected, Time now) const {
  kesh::MutexLock lock(mu_);
  auto it = cached_.find(team);
  if (it == cached_.end() || IsZero(it->second.pulled_at)) return true;
  const Duration period = team == selected ? kPullSelected : kPullOther;
  return cadenceDue(now - it->second.pulled_at, period);
}

Cached& Puller::entryLocked(std::string_view team) {
  auto it = cached_.find(team);
  if (it == cached_.end()) it = cached_.emplace(std::string(team), Cached{}).first;
  return it->second;
}

void Puller::Arrived(std::string_view team, Time now, team::Board board) {
  (void)arrived(team, now, std::move(board), nullptr);
}

Status Puller::Arrived(std::string_view team, Time now, team::Board board, json::DecodeBudget& budget) {
  return arrived(team, now, std::move(board), &budget);
}

Status Puller::arrived(std::string_view team, Time now, team::Board board, json::DecodeBudget* budget) {
  kesh::MutexLock lock(mu_);
  auto it = cached_.find(team);
  team::Board admitted = [&] {
    mu_.AssertHeld();  // run at once, under the lock above
    // What the previous admission made of a machine text this board holds
    // again is taken, not made anew.
    const priorBoard prior(it != cached_.end() ? it->second.board : nullptr);
    return admitBoard(std::move(board), &prior, budget);
  }();
  if (budget != nullptr && budget->spent()) return Fail(BoardTooHeavyError(*budget));
  Cached next;
  if (it != cached_.end()) {
    next.gone = goneSince(it->second.board.get(), it->second.gone, admitted, now);
    // The previous boards are let go before the new one is merged, so this
    // entry's copies are not all alive at once at the peak of an arrival
    // (a reader still holding one keeps it).
    it->second.board.reset();
    it->second.merged.reset();
  }
  next.merged = mergedBeside(admitted);
  next.board = std::make_shared<const team::Board>(std::move(admitted));
  next.at = now;
  next.pulled_at = now;
  cached_.insert_or_assign(std::string(team), std::move(next));
  return Ok();
}

void Puller::Unreachable(std::string_view team, Time now) {
  kesh::MutexLock lock(mu_);
  Cached& e = entryLocked(team);
  e.pulled_at = now;
  e.frozen = true;
}

void Puller::Refused(std::string_view team, std::string sentence, Time now) {
  kesh::MutexLock lock(mu_);
  Cached& e = entryLocked(team);
  e.pulled_at = now;
  e.sentence = std::move(sentence);
  e.local.clear();
  e.frozen = false;
}

void Puller::RefusedHere(std::string_view team, std::string sentence, Time now) {
  kesh::MutexLock lock(mu_);
  Cached& e = entryLocked(team);
  e.pulled_at = now;
  e.local = std::move(sentence);
}

std::shared_ptr<const team::Board> Puller::Admitted(std::string_view team) const {
  kesh::MutexLock lock(mu_);
  auto it = cached_.find(team);
  return it == cached_.end() ? nullptr : it->second.board;
}

std::pair<Cached, bool> Puller::Board(std::string_view team) const {
  kesh::MutexLock lock(mu_);
  auto it = cached_.find(team);
  if (it == cached_.end()) return {Cached{}, false};
  return {it->second, true};
}

void Puller::Forget(std::string_view team) {
  kesh::MutexLock lock(mu_);
  if (auto it = cached_.find(team); it != cached_.end()) cached_.erase(it);
}

void Puller::restore(const std::string& team, const withheldLists& withheld, boardEntry entry) {
  Cached next;
  next.at = entry.at;
  next.frozen = entry.frozen;
  next.sentence = std::move(entry.sentence);
  next.local = std::move(entry.local);
  kesh::MutexLock lock(mu_);
  if (entry.board) {
    // A copy sharing the read board's people, the read board let go
    // first: admission then works on each person and summary in place
    // instead of copying it beside the one read.
    team::Board read = *entry.board;
    entry.board.reset();
    team::Board admitted = admitBoard(std::move(read));
    markWithheld(&admitted, withheld);
    next.merged = mergedBeside(admitted);
    next.board = std::make_shared<const team::Board>(std::move(admitted));
  }
  cached_.insert_or_assign(team, std::move(next));
}

std::optional<boardEntry> Puller::Entry(const std::string& team) const {
  kesh::MutexLock lock(mu_);
  auto it = cached_.find(team);
  if (it == cached_.end()) return std::nullopt;
  const Cached& e = it->second;
  boardEntry out;
  out.board = e.board;
  out.at = e.at;
  out.frozen = e.frozen;
  out.sentence = e.sentence;
  out.local = e.local;
  return out;
}

void markWithheld(team::Board* board, const withheldLists& withheld) {
  if (board == nullptr || withheld.empty()) return;
  for (size_t i = 0; i < board->people.size(); ++i) {
    // Read first: a person another board shares is copied only when marked.
    const BoardPerson& was = std::as_const(board->people)[i];
    auto it = withheld.find(was.person_id.empty() ? was.login : was.person_id);
    if (it == withheld.end() || !was.summary.decoded) continue;
    const auto marks = [&](const SummaryTask& t) {
      return !t.summary_withheld && t.summary.empty() &&
             std::find(it->second.begin(), it->second.end(), t.id) != it->second.end();
    };
    // Changed through Edit, and only when a mark is due: any other board
    // sharing the summary keeps its own as it was.
    const std::vector<SummaryTask>& rows = was.summary.decoded->root_tasks;
    if (std::none_of(rows.begin(), rows.end(), marks)) continue;
    BoardPerson& marked = board->people[i];
    for (SummaryTask& t : marked.summary.decoded.Edit().root_tasks)
      if (marks(t)) t.summary_withheld = true;
    // No longer what its text alone made: a later pull bringing the same
    // text admits it afresh instead of taking this one.
    marked.summary.raw = {};
  }
}

}  // namespace kesh::team
