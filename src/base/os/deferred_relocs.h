#pragma once
// The relative relocations a static PIE's start leaves out (the tables of
// libraries the hook never reads: scripts/defer-relocs takes them out after
// the link). Every verb but the hook applies them before anything else runs;
// the doors into those libraries (a store's open, a PostgreSQL connection, a
// TLS context) apply them too, so a hook that ever reached one would not
// read their tables unrelocated.

// The section of the program's own tables that the hook never reads:
// scripts/defer-relocs defers the relocations in it with the libraries'.
// Whoever reads such a table applies the deferred relocations first.
#define KESH_DEFERRED_SECTION ".data.rel.ro.kesh_deferred"

namespace kesh {

// Applies them once (safe for concurrent use); nothing where the build left
// none out.
void ApplyDeferredRelocations();

}  // namespace kesh
