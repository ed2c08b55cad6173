#include "blindlog/clocks.h"

#include <time.h>

namespace kesh::blindlog {
namespace {

Duration Read(clockid_t id) {
  timespec ts{};
  ::clock_gettime(id, &ts);
  return std::chrono::seconds(ts.tv_sec) + std::chrono::nanoseconds(ts.tv_nsec);
}

class System final : public Clocks {
 public:
  Reading Now() const override {
    Reading r;
    r.awake = Read(CLOCK_MONOTONIC);
    r.wall = Time(Read(CLOCK_REALTIME));
    return r;
  }
};

}  // namespace

const Clocks& SystemClocks() {
  static const System clocks;
  return clocks;
}

}  // namespace kesh::blindlog
