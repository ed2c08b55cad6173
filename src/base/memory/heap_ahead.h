#pragma once
// Faulting in fresh heap ahead of its first writes.

#include <cstddef>
#include <initializer_list>
#include <string>

namespace kesh {

// Faults in, in one call, the next n bytes the calling thread's heap will
// hand out, instead of one fault a page as they are first written: the
// kernel fills a range of pages for a fraction of what as many faults cost.
// The block is taken and given back at once, so later allocations are
// carved from those pages (while the heap keeps them: a block past the
// map threshold is given back to the kernel instead). A kernel without the
// advice leaves the pages to fault as before.
void FaultInHeapAhead(size_t n);

// Faults in, in as few calls, the whole pages of the n bytes at p, a block
// the caller holds and has not written yet: what it holds is left as it is.
// A kernel without the advice leaves the pages to fault as before.
void FaultInBlock(void* p, size_t n);

// What a thread that decodes the files named will take of fresh heap, as
// times their bytes together, at most most: a file that is missing, or not
// a regular file (a link, a folder), counts none.
size_t HeapAheadForFiles(std::initializer_list<std::string> files, size_t times, size_t most);

}  // namespace kesh
