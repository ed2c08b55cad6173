#pragma once
// The Scratchpad's tables in registry.db, declared here and made by the
// registry handle at every writable open of whoever hands it this schema
// (registry/family_schema.h): the daemon's engine, the one-shot verbs' and
// the command line's writers.

#include "registry/family_schema.h"

namespace kesh::topics::scratchpad {

// The marks, items, seen marks, settings and judgements tables, the
// judgements' index, and the columns added to the judgements since their
// table was first made.
const registry::FamilySchema& ScratchpadSchema();

}  // namespace kesh::topics::scratchpad
