#pragma once
// Reading what was appended to one transcript file since the last read,
// keeping the place in the file's index entry (txindex::FileState: Inode,
// Size, Offset, ModTime), and telling from a fresh stat whether an entry is
// already up to date.
//
// Only complete lines are handed over: a last piece without its newline is
// read again, whole, once the newline has arrived, so Offset always sits at
// the end of a complete line. A file that was truncated below Offset, or
// replaced by another file (a new inode), is read again from byte 0 with the
// fields derived from its lines emptied (see Read).
//
// Thread safety: Read changes only the entry it is given; the caller makes
// sure no two reads of one entry overlap (the index store runs the read
// inside its Update of that one path). Reads of different files may run on
// different threads.

#include <cstddef>
#include <cstdint>
#include <functional>
#include <string_view>

#include <sys/stat.h>

#include "base/error.h"
#include "base/time.h"
#include "txindex/state.h"

namespace kesh::txpoll {

// Called once per non-empty line, in file order, without its line ending
// ("\n" or "\r\n"). The bytes are valid only during the call (or longer,
// see ReadOptions::before_move); at least
// kLinePadding allocated bytes follow them (their contents unspecified), so
// a parser that may read a little past a text's end can read it in place.
using LineHandler = std::function<void(std::string_view line)>;
inline constexpr size_t kLinePadding = 64;

// The read granularity; a longer line is read whole all the same.
inline constexpr size_t kReadBuffer = size_t{1} << 20;

struct ReadOptions {
  size_t buffer = kReadBuffer;  // tests shorten it to reach long lines cheaply
  // Hand the bytes read back (ReadResult::whole) when the read began at
  // byte 0 and they all stayed in the buffer.
  bool keep_whole = false;
  // When set, the bytes of the lines handed over stay where they are until
  // this is called, just before they move or are freed (the buffer refilled
  // or grown, or given back as the read returns), or until the next read on
  // this thread begins. A caller may keep views of them until then.
  std::function<void()> before_move;
};

struct ReadResult {
  bool read = false;  // some bytes were consumed (lines were handed over)
  Status status;      // Ok, or the stat, open, seek or read error
  // With keep_whole: every byte read, from byte 0 to the end the read met
  // (a last piece without its newline included), or empty when the read did
  // not begin at byte 0, failed, or outgrew its buffer. A view into this
  // thread's read buffer: valid while ReadSerial() stays as it was after
  // this read.
  std::string_view whole;
};

// The number of reads begun on this thread.
uint64_t ReadSerial();

// Reads the complete lines appended to entry.Path since entry.Offset.
//   1. Stats the path (following links); an error is returned as it is,
//      with nothing read. A path that is not a regular file is refused with
//      "read <path>: not a regular file" (a FIFO must not hang the scan).
//   2. When the entry has an inode that differs from the file's, or its
//      Offset exceeds the file's size, the entry is reset: Offset 0 and
//      Samples, SeenIDs, LastModel, Unparsed, Recap, RecapAt, RecapSession,
//      AITitle and AITitleSession emptied (the session's own metadata is
//      kept).
//   3. Inode and ModTime take the stat's values.
//   4. When the size equals Offset, Size takes it and nothing is opened.
//   5. Otherwise lines are read from Offset to the end of the file; empty
//      lines are consumed without a call. Offset advances by the bytes
//      consumed and Size takes the stat's size (Offset may pass it when the
//      file grew during the read).
// On an open, seek or read error, Offset and Size stay as they were, so lines
// handed over before a read error are handed over again by the next read.
[[nodiscard]] ReadResult Read(txindex::FileState& entry, const LineHandler& on_line,
                              const ReadOptions& options = {});
// Read of a file the caller has just opened (read-only, nothing read yet)
// and stated with fstat:
// steps 2 to 5 on that descriptor, which is Read's to close (also when
// nothing is read). Saves the walks of the path a stat and an open make.
[[nodiscard]] ReadResult ReadOpened(txindex::FileState& entry, int fd, const struct stat& st,
                                    const LineHandler& on_line, const ReadOptions& options = {});

// True only when the entry exists, has a path and an inode, was read to its
// end (Size == Offset), and the given inode, size and modification time are
// its own: the file need not be opened.
bool Fresh(const txindex::FileState* entry, uint64_t ino, int64_t size, Time mod);

}  // namespace kesh::txpoll
