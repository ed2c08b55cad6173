#pragma once
// The small shape the tests generate: three repositories, every task state,
// a little of everything, with the owner-mac text lengths.

#include "statefixture/shape.h"

namespace kesh::statefixture::testdata {

inline Shape Small(int64_t seed = 7) {
  Shape s = OwnerMac();
  s.Name = "small";
  s.Seed = seed;
  s.SpanDays = 2;
  s.Repositories = 3;
  s.Agents = 7;
  s.AgentsPerRepository = {3, 2, 2};
  s.Sessions = 60;
  s.LiveSessions = 4;
  s.WaitingSessions = 1;
  s.MCPHelpers = 2;
  s.CodexShare = 0.3;
  s.BoundShare = 0.5;
  s.Files = 90;
  s.UsageRecords = 500;
  s.Outputs = 40;
  s.OutputsReviewedShare = 0.5;
  s.OutputsRecentUnreviewed = 10;
  s.Tasks = 21;
  s.TaskStates = {{"completed", 3}, {"failed", 3}, {"ready", 3}, {"blocked", 3},
                  {"waiting_for_human", 3}, {"handed_off", 3}, {"active", 3}};
  s.ScratchpadItemsPerRepository = 5;
  s.OwnerStatements = 20;
  return s;
}

}  // namespace kesh::statefixture::testdata
