/*
 * Hands out a connection's request lanes by name and shuts its queues down in stages. RefuseAll
 * closes the queues without waiting, then StopReads and StopRequests block until the started
 * workers end. The lane map and the refused flag share one mutex, so a lane is either closed by
 * RefuseAll's walk or created closed.
 */
#include "supervise/serial_worker.h"

#include <string>
#include <vector>

#include "base/log.h"

namespace kesh::supervise {

namespace internal {
void LogEscapedJob(const char* what) {
  Log(std::string("supervise: a queued job failed: ") + what);
}
void LogUnstarted(const Error& why) {
  Log("supervise: a queued job was refused: " + why.text() + "; still serving");
}
}  // namespace internal

SerialQueue* ConnectionQueues::Lane(std::string_view name) {
  if (name == "team") return &team;
  if (name == "workspace") return &workspaces;
  std::lock_guard lock(lanes_mu_);
  auto it = lanes_.find(name);
  if (it == lanes_.end()) {
    it = lanes_.emplace(std::string(name), std::make_unique<SerialQueue>(0)).first;
    if (refused_) it->second->Refuse(true);
  }
  return it->second.get();
}

void ConnectionQueues::RefuseAll() {
  transcripts.Refuse(false);
  for (SerialQueue* q : {&details, &maps, &plans, &team, &workspaces}) q->Refuse(true);
  std::lock_guard lock(lanes_mu_);
  refused_ = true;
  for (auto& [name, q] : lanes_) q->Refuse(true);
}

void ConnectionQueues::StopReads() {
  for (SerialQueue* q : {&details, &maps, &plans}) q->Stop(true);
}

void ConnectionQueues::StopRequests() {
  std::vector<SerialQueue*> lanes = {&team, &workspaces};
  {
    // Stopped outside the lock: a lane's last job may still ask for a lane.
    std::lock_guard lock(lanes_mu_);
    for (auto& [name, q] : lanes_) lanes.push_back(q.get());
  }
  for (SerialQueue* q : lanes) q->Stop(true);
  // Repeats the mode RefuseAll chose: passing true here would turn draining back on and run
  // transcripts still queued behind a running job.
  transcripts.Stop(false);
}

}  // namespace kesh::supervise
