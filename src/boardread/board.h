#pragma once
// What the owner's board shows of the work topic, and nothing more: the
// members `kesh work` prints, under the topic records' own member names, so
// that the board's text builders read either. A 2,000-task topic decodes to
// some 4 MB of whole records (a task's record is about 2 KB); these hold a
// tenth of that. Every text is a view into the board's own room, one block
// filled in order as the board is read (no string allocated per member, none
// freed one by one). A board, an agent and a task each hold the room: a copy
// of any of them keeps its texts (a standing's and a question's are those of
// the task or agent they are copied from).

#include <cstddef>
#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "base/error.h"
#include "base/time.h"

namespace kesh::wire {
struct Work;
}
namespace kesh::json {
class KeyFilter;
class Value;
}

namespace kesh::boardread {

// Keeps the room of a board's texts; it shows nothing, so it never makes
// two boards differ.
struct BoardTexts {
  std::shared_ptr<const char[]> block;
  friend bool operator==(const BoardTexts&, const BoardTexts&) { return true; }
};

struct BoardStanding {
  std::string_view word;
  std::string_view line;
  std::optional<Time> since;
  friend bool operator==(const BoardStanding&, const BoardStanding&) = default;
};

struct BoardTask {
  std::string_view id;
  std::string_view title;
  std::string_view state;
  std::string_view reserved_for;
  int64_t age_s = 0;
  std::optional<Time> created_at;
  std::optional<BoardStanding> standing;
  BoardTexts texts;
  friend bool operator==(const BoardTask&, const BoardTask&) = default;
};

struct BoardQuestion {
  std::string_view task;
  std::string_view question;
  bool answered = false;
  friend bool operator==(const BoardQuestion&, const BoardQuestion&) = default;
};

struct BoardAgent {
  std::string_view agent;
  std::string_view queue_summary;
  bool piling_up = false;
  std::string_view capacity;
  std::string_view capacity_conflict;
  std::vector<BoardQuestion> questions;
  std::vector<BoardTask> tasks;
  BoardTexts texts;
  friend bool operator==(const BoardAgent&, const BoardAgent&) = default;
};

// The block a board's texts are written into, front to back: made once
// with room for every text the board can hold, so no text moves.
class BoardRoom {
 public:
  BoardRoom() = default;
  explicit BoardRoom(size_t size);
  // A copy of s in the room; the room must have s.size() bytes left.
  std::string_view Put(std::string_view s);
  size_t left() const { return size_ - used_; }
  std::shared_ptr<const char[]> Block() const { return block_; }

 private:
  std::shared_ptr<char[]> block_;
  size_t size_ = 0;
  size_t used_ = 0;
};

struct BoardWork {
  std::vector<BoardAgent> agents;
  std::string_view note;
  BoardTexts texts;
  friend bool operator==(const BoardWork&, const BoardWork&) = default;
};

// The board's members of a whole topic value.
BoardWork BoardOf(const wire::Work& w);

// The board's members of the topic's value as the general reader parsed
// it, decoded by the topic records' rules for those members alone: the
// members the board does not show are passed over, not decoded, so only a
// shown member of the wrong kind fails.
Result<BoardWork> BoardOfValue(const json::Value& work);

// Every member key BoardOfValue reads, and those of the reply line that
// carries the topic: a line parsed with it builds only what the board shows.
const json::KeyFilter& BoardKeys();

// What one reply line of the daemon says of the work topic.
enum class LineSays {
  kNothing,     // not JSON, or nothing of the work topic: read on
  kNoValue,     // the daemon has no value for it
  kUnreadable,  // a value whose shown members do not decode
  kBoard,       // the board
};
struct LineBoard {
  LineSays says = LineSays::kNothing;
  BoardWork board;  // with kBoard
  // With kBoard: a snapshot that says it may trail the stores (its
  // "behind" member true).
  bool behind = false;
};

// The board of a reply line (a snapshot whose map holds the work topic, or
// the topic's own line), read straight from its text: the same answer as
// parsing the line and reading BoardOfValue from the topic's value, but no
// document is built. The board's texts are views into the line it keeps.
LineBoard BoardOfLine(std::string line);

}  // namespace kesh::boardread
