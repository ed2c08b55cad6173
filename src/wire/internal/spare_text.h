#pragma once
// Board-sized texts (a big board's change key and JSON, half a megabyte
// each) are made anew on every change: each fresh one is a fresh mapping
// whose pages fault in as it is written, and each one let go is unmapped. A
// text shared through ShareText goes to a small shelf when its last holder
// lets it go, and TakeSpareText hands one out emptied, to be written over
// where its pages are already mapped. Used by wire/snapshot.cpp for the
// texts of the topics that take shelved ones (kReusesSpareTexts: the work
// topic), and by their change keys: a text no one takes again would sit on
// the shelf for nothing.
//
// Thread safety: safe for concurrent use; a shared text may be let go on any
// thread.

#include <cstddef>
#include <memory>
#include <string>

namespace kesh::wire::internal {

// An empty text, with room for at least `room` bytes when a shelved one has
// it (else a new, empty one).
std::string TakeSpareText(size_t room);
// Shares s; once no holder is left, a large s is shelved instead of freed
// while the shelf has room.
std::shared_ptr<const std::string> ShareText(std::string s);

}  // namespace kesh::wire::internal
