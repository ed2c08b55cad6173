/*
 * Indexes the previous board's people and machines as sorted arrays of key views and record
 * pointers, then answers lookups by binary search. Note stores ids as they are read, and Summary
 * or Machine consumes them, so the ids must be noted first. Held takes its id directly and leaves
 * the noted ones alone.
 */
#include "team/pulled/prior.h"

#include <algorithm>

namespace kesh::team {
namespace {

template <class T>
void sortByKey(std::vector<std::pair<std::string_view, const T*>>& v) {
  // Stable, so of two records under one key the first is found.
  std::stable_sort(v.begin(), v.end(), [](const auto& a, const auto& b) { return a.first < b.first; });
}

template <class T>
const T* find(const std::vector<std::pair<std::string_view, const T*>>& v, std::string_view key) {
  auto it = std::lower_bound(v.begin(), v.end(), key,
                             [](const auto& e, std::string_view k) { return e.first < k; });
  // lower_bound gives the first key not less than the one sought: with keys a and c, seeking b
  // lands on c, so equality is checked too.
  return it != v.end() && it->first == key ? it->second : nullptr;
}

}  // namespace

priorBoard::priorBoard(std::shared_ptr<const Board> board) : board_(std::move(board)) {
  if (!board_) return;
  people_.reserve(board_->people.size());
  for (const BoardPerson& p : board_->people) {
    // The views and pointers borrow from the board, which board_ keeps alive.
    people_.emplace_back(p.person_id.empty() ? std::string_view(p.login) : std::string_view(p.person_id), &p);
    for (const BoardMachine& m : p.machines)
      if (!m.id.empty() && !m.summary.empty()) machines_.emplace_back(m.id, &m);
  }
  sortByKey(people_);
  sortByKey(machines_);
}

void priorBoard::Note(idOf of, std::string_view id) const {
  switch (of) {
    case idOf::kPerson: person_id_.assign(id); break;
    case idOf::kLogin: login_.assign(id); break;
    case idOf::kMachine: machine_.assign(id); break;
  }
}

const personSummary* priorBoard::Summary(const textMark& mark) const {
  const std::string key = person_id_.empty() ? std::move(login_) : std::move(person_id_);
  // Cleared even when the lookup fails, so a following person without an id cannot match under
  // this one's.
  person_id_.clear();
  login_.clear();
  // A summary whose mark was reset, as markWithheld does, therefore never matches.
  if (mark.empty() || key.empty()) return nullptr;
  const BoardPerson* p = find(people_, key);
  if (p == nullptr) return nullptr;
  const personSummary& s = p->summary;
  if (!s.decoded || !s.unreadable.empty() || s.raw != mark) return nullptr;
  return &s;
}

const BoardMachine* priorBoard::Machine(std::string_view text) const {
  const std::string key = std::move(machine_);
  machine_.clear();
  if (text.empty() || key.empty()) return nullptr;
  const BoardMachine* m = find(machines_, key);
  return m != nullptr && m->summary.bytes() == text ? m : nullptr;
}

const BoardMachine* priorBoard::Held(std::string_view id) const { return find(machines_, id); }

}  // namespace kesh::team
