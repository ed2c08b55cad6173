#pragma once
// For the page's tests alone: a teammate on a pulled board, online on one
// machine of their own ("m-<login>", "<login>-box"), which sent s.

#include <string>
#include <utility>

#include "base/time.h"
#include "team/board.h"
#include "team/summary.h"

namespace kesh::team {

inline BoardPerson OnlineBoardPerson(const std::string& login, Time at, Summary s) {
  BoardPerson p;
  p.login = login;
  p.name = login;
  p.role = "member";
  p.presence = "online";
  p.received_at = at;
  p.summary.decoded = std::move(s);
  p.macs = {machineFact{.machine = "m-" + login, .presence = "online", .capacity = "available"}};
  p.machines = {BoardMachine{.id = "m-" + login, .name = login + "-box", .presence = "online", .received_at = at,
                             .summary = {}, .freshest = true, .admitted = std::nullopt, .off_plans = std::nullopt}};
  return p;
}

}  // namespace kesh::team
