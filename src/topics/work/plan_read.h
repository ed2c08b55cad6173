#pragma once
// What one work snapshot holds for plans, read once per snapshot, with the
// rule that turns an unreadable or foreign work read into one note
// sentence. Pure functions of the read; the caller owns it.

#include <functional>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "base/error.h"
#include "engine/assembly/build_inputs.h"
#include "work/core/plan_derive.h"
#include "work/tasks/slots.h"
#include "topics/work/work_topic.h"
#include "work/board/snapshot.h"

namespace kesh::topics::work {

struct planRead {
  std::vector<kesh::work::PlanView> views;  // newest plan first, as the store lists them
  std::string note;                   // set instead of views when they cannot be shown
  std::map<std::string, std::vector<std::string>> claims;  // plan id -> claiming sessions
  bool claimsRead = false;
  engine::PlanTaskFacts inputs;
  std::optional<kesh::work::SlotsView> slots;
  std::optional<engine::StripsFacts> strips;
};

// "the work service is unavailable: <kept> — no <what> are shown." with a
// kept work error, else the same on this machine.
std::string noWorkNote(const std::optional<Error>& kept, std::string_view what);

// Which list of the store's read a topic shows: the records, their error,
// and whether the read listed them at all.
template <class T>
struct recordPick {
  const std::vector<T>* records = nullptr;
  const std::optional<Error>* err = nullptr;
  bool read = false;
};

// The shared reading rule: no read, a failed read, a list error, a read
// that did not list them (remote), else the records.
template <class T>
std::pair<std::vector<T>, std::string> workRecordsOf(
    const engine::WorkRead* read, std::string_view no_store, std::string_view remote,
    const std::function<recordPick<T>(const kesh::work::WorkTopic&)>& pick);

planRead planReadOf(const engine::WorkRead* read, std::string_view no_store);

template <class T>
std::pair<std::vector<T>, std::string> workRecordsOf(
    const engine::WorkRead* read, std::string_view no_store, std::string_view remote,
    const std::function<recordPick<T>(const kesh::work::WorkTopic&)>& pick) {
  if (read == nullptr) return {{}, std::string(no_store)};
  if (read->err) return {{}, workNote(*read->err)};
  if (!read->topic.store) return {{}, std::string(remote)};
  const recordPick<T> p = pick(*read->topic.store);
  if (!p.read) return {{}, std::string(remote)};
  if (p.err != nullptr && *p.err) return {{}, workNote(**p.err)};
  return {p.records != nullptr ? *p.records : std::vector<T>{}, ""};
}

}  // namespace kesh::topics::work
