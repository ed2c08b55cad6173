#pragma once
// Reading the board's members of the work topic straight from one reply
// line of the daemon's socket (a snapshot or a topic update), in one pass of
// its own over the line's bytes, with no index, no document tree and no whole
// record made.
// The members the board does not show are walked too, every value checked,
// so a line is read only when all of it is valid JSON. It reads only what it
// is sure of: a line that does not parse under its stricter rules (invalid
// UTF-8 included), or a shown member of a kind, spelling or range that the
// topic's records would judge in their own way, gives kUnsure, and the
// caller then reads that line with the general parser and the records.
// A LineReader keeps its parse buffers between lines; one caller at a time.

#include <memory>
#include <string>

#include "boardread/board.h"

namespace kesh::boardread {

enum class LineSays {
  kNothing,  // the line carries no work topic: read on
  kNoValue,  // a snapshot without the work topic
  kBoard,    // the board was read
  kUnsure,   // the general reading must decide
};

class LineReader {
 public:
  LineReader();
  ~LineReader();
  LineReader(const LineReader&) = delete;
  LineReader& operator=(const LineReader&) = delete;

  // Reads one line (without its line feed or with it), where it lies and
  // never past its end; `out` holds the board after kBoard and is emptied
  // otherwise.
  LineSays Read(const std::string& line, BoardWork& out);

 private:
  struct Impl;
  std::unique_ptr<Impl> impl_;
};

}  // namespace kesh::boardread
