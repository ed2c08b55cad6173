#pragma once
// The relative relocations a static PIE's start leaves out (the tables of
// libraries the hook never reads: scripts/defer-relocs takes them out after
// the link). Every verb but the hook applies them before anything else runs.

namespace kesh {

// Applies them once; nothing where the build left none out. Before the
// program's second thread.
void ApplyDeferredRelocations();

}  // namespace kesh
