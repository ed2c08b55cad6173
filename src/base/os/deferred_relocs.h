#pragma once
// The relative relocations a static PIE's start leaves out (the tables of
// libraries the hook never reads: scripts/defer-relocs takes them out after
// the link). Every verb but the hook applies them before anything else runs;
// the doors into those libraries (a store's open, a PostgreSQL connection, a
// TLS context) apply them too, so a hook that ever reached one would not
// read their tables unrelocated.

namespace kesh {

// Applies them once (safe for concurrent use); nothing where the build left
// none out.
void ApplyDeferredRelocations();

}  // namespace kesh
