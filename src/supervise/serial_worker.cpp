#include "supervise/serial_worker.h"

#include <string>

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

void ConnectionQueues::RefuseAll() {
  transcripts.Refuse(false);
  for (SerialQueue* q : {&details, &maps, &plans, &team, &workspaces, &scratchpad}) q->Refuse(true);
}

void ConnectionQueues::StopReads() {
  for (SerialQueue* q : {&details, &maps, &plans}) q->Stop(true);
}

void ConnectionQueues::StopRequests() {
  for (SerialQueue* q : {&team, &workspaces, &scratchpad}) q->Stop(true);
  transcripts.Stop(false);
}

}  // namespace kesh::supervise
