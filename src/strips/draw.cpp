#include "strips/draw.h"

#include "strips/job.h"
#include "strips/walk.h"
#include "supervise/errors.h"

namespace kesh::strips {

namespace {

Error notStarted(std::string_view why) {
  return WrapAll(Code::kUnavailable, std::string(why), {Error(supervise::kErrNotStarted)});
}

}  // namespace

Result<std::string> record(Job& job, const Context& ctx, const std::string& plan) {
  if (job.Record) return job.Record(ctx, plan);
  return Fail(notStarted(kRecordNotBuilt));
}

bool draw(Walker& w, const Event& ev, int64_t prev, const DrawInput&) {
  return w.giveBack(ev, prev, notStarted(kDrawNotBuilt));
}

}  // namespace kesh::strips
