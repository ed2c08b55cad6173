/*
 * Prints marks, dirty entries and clock deadlines as one line each. GoogleTest finds a PrintTo
 * overload through the namespace of its argument's type, so these must stay in the engine's
 * namespace to be used in failure messages.
 */
#pragma once
// Readable failure output for the engine's records in tests.

#include <ostream>

#include "engine/journal_tails.h"
#include "engine/marks.h"
#include "engine/topic_set.h"

namespace kesh::engine {

inline void PrintTo(const Mark& m, std::ostream* os) {
  *os << "{" << m.Store << " " << m.Group << " [";
  // The comma goes before every entity but the first: two print as [a,b].
  for (size_t i = 0; i < m.Entities.size(); ++i) *os << (i ? "," : "") << m.Entities[i];
  *os << "] seq=" << m.Seq << (m.Whole ? " whole" : "") << (m.Unknown ? " unknown" : "") << "}";
}

inline void PrintTo(const DirtyEntry& d, std::ostream* os) {
  *os << "{" << d.Store << "/" << d.Group << " seq=" << d.Seq << " [";
  for (size_t i = 0; i < d.Entities.size(); ++i) *os << (i ? "," : "") << d.Entities[i];
  *os << "]" << (d.AllEntities ? " all" : "") << (d.Whole ? " whole" : "") << " marks=" << d.Marks
      << "}";
}

inline void PrintTo(const ClockDeadline& c, std::ostream* os) {
  *os << "{" << c.Topic << " " << c.By << " " << c.ID << " " << FormatRFC3339Nano(c.At) << "}";
}

}  // namespace kesh::engine
