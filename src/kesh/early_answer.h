#pragma once
// A verb whose answer is out well before its work is done (its stores
// closed, the copies it keeps written and synced) lets the process its
// caller waits on end with the answer. The process splits in two before any
// thread starts: the child does everything, and the first process only
// waits for the child's word and ends with the status it hands over. Should
// the child end without a word, the first process ends as the child did.
// Until the word, the child dies with the first process (a caller's timeout
// that kills it ends the work too); after it, the child finishes on its own.

namespace kesh::cli {

// Returns in the child only; in the first process it never returns. When
// the split cannot be made (or a standard stream is closed) it returns in
// the one process, which carries on alone. Call it before any thread
// starts: a thread is not copied.
void SplitAtTheAnswer();

// Hands code (0-255) to the waiting process, which ends with it at once.
// Once; nothing without a split. The caller points its standard output
// elsewhere first, so the reader of a pipe sees its end with the process.
void ReleaseTheCaller(int code);

}  // namespace kesh::cli
