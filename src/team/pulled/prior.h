#pragma once
// What the previous pull made of each text, offered to the next pull's
// decode and admission: most teammates' reports are byte for byte what
// they were one pull ago, and the previous board is still held while the
// next one is read, so a person's summary brought again is taken as it was
// admitted (shared, not decoded nor admitted again), and a machine's report
// text is held once across the two boards with what admission made of it.
//
// Given to a decode through json::DecodeState::SetContext; the board's
// codecs (team/board.h) look it up. A person is matched by person id
// (login when none) and the mark of their summary's text, a machine by its
// id and its exact text; admission (admit.h) then finds the machine whose
// very text the decode shared. What admission makes of a text depends on more
// than the text (the supplying machine, the board's instant, withheld
// marks); only what depends on the text alone is offered.
//
// Holds the previous admitted board for its life. One decode at a time:
// the ids the decode passes are noted here (the lookups' cursor), so it is
// not safe for concurrent use.

#include <memory>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "team/board.h"

namespace kesh::team {

class priorBoard {
 public:
  // board: the previous admitted board; null offers nothing.
  explicit priorBoard(std::shared_ptr<const Board> board);
  priorBoard(const priorBoard&) = delete;
  priorBoard& operator=(const priorBoard&) = delete;

  // The decode passed the id of a person or machine whose summary follows.
  void Note(idOf of, std::string_view id) const;
  // The previous admitted summary of the person noted when it was made
  // from a text of this mark (decoded, not unreadable, and unmarked since);
  // null otherwise. Forgets the person noted.
  const personSummary* Summary(const textMark& mark) const;
  // The previous machine of the id noted when its report is exactly this
  // text; null otherwise. Forgets the machine noted.
  const BoardMachine* Machine(std::string_view text) const;
  // The previous board's machine of this id; null when none. (Admission's
  // look-up, apart from the decode's.)
  const BoardMachine* Held(std::string_view id) const;

 private:
  template <class T>
  using byKey = std::vector<std::pair<std::string_view, const T*>>;  // sorted by key

  std::shared_ptr<const Board> board_;
  byKey<BoardPerson> people_;
  byKey<BoardMachine> machines_;
  // The cursor: the ids of the person and machine being decoded.
  mutable std::string person_id_;
  mutable std::string login_;
  mutable std::string machine_;
};

}  // namespace kesh::team
