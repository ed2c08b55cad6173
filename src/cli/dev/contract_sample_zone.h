#pragma once
// While one is alive, the outputs rows read their hours in UTC (freshness
// depends on the hour of day), so a sample does not change with the
// machine's zone; the zone before is put back at its end. One at a time,
// from one thread.

#include "outputs/row_class.h"

namespace kesh::cli {

class SampleRowsZone {
 public:
  SampleRowsZone() : saved_(outputs::RowsZone()) {
    outputs::RowsZone() = [] { return TimeZone::UTC(); };
  }
  ~SampleRowsZone() { outputs::RowsZone() = std::move(saved_); }
  SampleRowsZone(const SampleRowsZone&) = delete;
  SampleRowsZone& operator=(const SampleRowsZone&) = delete;

 private:
  outputs::ZoneFn saved_;
};

}  // namespace kesh::cli
