#pragma once
// The transcript index's saved copy, read and decoded on a thread of its
// own. A load starts the read as the registry opens; a short-lived process
// that knows from its start that it will load the index can start it there
// instead, before its other start-up work (ReadAhead). The load whose copy
// is the same file then takes that read, and checks its stamp against the
// tables as for a read of its own.
//
// One read ahead waits at a time, process-wide; safe for concurrent use.

#include <cstdint>
#include <memory>
#include <string>

#include "base/thread.h"
#include "registry/txindex_picture.h"

namespace kesh::registry::txpicture {

// The copy in file read and decoded on a thread of its own when wanted (see
// Beside: not started, the taker reads it itself).
std::unique_ptr<Beside<Decoded>> ReadBeside(const std::string& file, bool wanted);

// Starts reading and decoding file on a thread of its own, for the next load
// of it to take while this lives; one not taken by the end of this is
// dropped (waited for when begun). A file not there starts nothing, and a
// newer read ahead replaces an older one.
class ReadAhead {
 public:
  explicit ReadAhead(const std::string& file);
  ~ReadAhead();
  ReadAhead(const ReadAhead&) = delete;
  ReadAhead& operator=(const ReadAhead&) = delete;

 private:
  uint64_t id_ = 0;
};

// The read ahead of file, taken once; null when none waits for that file.
std::unique_ptr<Beside<Decoded>> TakeReadAhead(const std::string& file);

}  // namespace kesh::registry::txpicture
