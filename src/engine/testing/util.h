#pragma once
// Test helpers of the engine: readable failure output for its records, and
// a recorder of a journal tail's kicks.

#include <algorithm>
#include <chrono>
#include <condition_variable>
#include <functional>
#include <mutex>
#include <ostream>
#include <string>
#include <string_view>
#include <vector>

#include "engine/catalog.h"
#include "engine/engine.h"
#include "engine/marks/journal_tails.h"
#include "engine/marks/marks.h"
#include "engine/marks/topic_set.h"
#include "base/sync/mutex.h"

namespace kesh::engine {

inline bool Has(const std::vector<std::string>& v, std::string_view s) {
  return std::find(v.begin(), v.end(), s) != v.end();
}

inline void PrintTo(const Mark& m, std::ostream* os) {
  *os << "{" << m.Store << " " << m.Group << " [";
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

// Counts the kicks of a journal tail (it takes the tail's OnMarks) and
// measures how long after a write the next one comes.
class KickWatch {
 public:
  // tails: the journal tails or a view of them (anything with SetOnMarks).
  template <class Tails>
  explicit KickWatch(Tails&& tails) {
    tails.SetOnMarks([this] {
      kesh::MutexLock lock(mu_);
      kicks_++;
      cv_.NotifyAll();
    });
  }
  // Runs write, then waits for the next kick: the milliseconds from the end
  // of the write to the kick, or -1 when none came within 5 s.
  double MsToKick(const std::function<void()>& write) {
    int before;
    {
      kesh::MutexLock lock(mu_);
      before = kicks_;
    }
    write();
    auto written = std::chrono::steady_clock::now();
    kesh::MutexLock lock(mu_);
    const auto until = std::chrono::steady_clock::now() + std::chrono::seconds(5);
    while (kicks_ <= before && cv_.WaitUntil(mu_, until)) {
    }
    if (kicks_ <= before) return -1;
    return std::chrono::duration<double, std::milli>(std::chrono::steady_clock::now() - written)
        .count();
  }
  int Kicks() {
    kesh::MutexLock lock(mu_);
    return kicks_;
  }

 private:
  kesh::Mutex mu_;
  kesh::CondVar cv_;
  int kicks_ KESH_GUARDED_BY(mu_) = 0;
};

}  // namespace kesh::engine
