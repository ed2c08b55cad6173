#pragma once
// The owner's-words capture step, run by the scanner on every line.

#include "claudetx/internal/line.h"
#include "claudetx/owner.h"
#include "txindex/state.h"

namespace kesh::claudetx::internal {

// Passes the owner's words of one line to the sink (answers when it has an
// Answer callback, the statement when it has a Statement one) and counts an
// answer line that does not decode in st.Unparsed.
void CaptureOwnerWords(txindex::FileState& st, Line& line, const OwnerSink* sink);

}  // namespace kesh::claudetx::internal
