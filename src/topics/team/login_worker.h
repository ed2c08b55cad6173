#pragma once
// The thread a team_login request's sign-in runs on, so the sign-in
// outlives the request. At most one at a time; when the worker goes, the
// running sign-in's context is cancelled and the thread joined.
//
// Safe for concurrent use.

#include <functional>
#include <memory>

#include "base/context.h"

namespace kesh::topics::team {

class loginWorker {
 public:
  loginWorker();
  ~loginWorker();
  loginWorker(const loginWorker&) = delete;
  loginWorker& operator=(const loginWorker&) = delete;
  // Runs fn on the worker's thread, unless the last one still runs (then
  // nothing happens).
  void Start(std::function<void(const Context&)> fn);

 private:
  struct impl;
  std::unique_ptr<impl> impl_;
};

}  // namespace kesh::topics::team
