#include "registry/model.h"

namespace kesh::registry {

namespace {

using KeySet = std::set<std::string> ChildMarks::*;

void TouchKey(State& s, const std::string& id, const std::string& key, KeySet set) {
  if (key.empty()) {
    s.Touch(id);
    return;
  }
  if (ChildMarks* m = s.Marks(id)) (m->*set).insert(key);
}

}  // namespace

ChildMarks::Moved ChildMarks::moved() const {
  return Moved{!threads.empty(), inflight_all || !inflight.empty(), !closed.empty(), briefs_all,
               tasks_all};
}

void State::Touch(const std::string& id) {
  if (!id.empty()) dirty[id] = std::nullopt;
}

void State::TouchRow(const std::string& id) {
  if (!id.empty()) dirty.try_emplace(id, ChildMarks{});
}

ChildMarks* State::Marks(const std::string& id) {
  if (id.empty()) return nullptr;
  auto [it, added] = dirty.try_emplace(id, ChildMarks{});
  return it->second ? &*it->second : nullptr;
}

void State::TouchThread(const std::string& id, const std::string& thread_id) {
  TouchKey(*this, id, thread_id, &ChildMarks::threads);
}

void State::TouchInflight(const std::string& id, const std::string& key) {
  TouchKey(*this, id, key, &ChildMarks::inflight);
}

void State::TouchClosed(const std::string& id, const std::string& key) {
  TouchKey(*this, id, key, &ChildMarks::closed);
}

void State::TouchInflightAll(const std::string& id) {
  if (ChildMarks* m = Marks(id)) m->inflight_all = true;
}

void State::TouchBriefs(const std::string& id) {
  if (ChildMarks* m = Marks(id)) m->briefs_all = true;
}

void State::TouchTasks(const std::string& id) {
  if (ChildMarks* m = Marks(id)) m->tasks_all = true;
}

void State::TouchOurs(const std::string& native) {
  if (!native.empty()) dirty_ours.insert(native);
}

void State::TouchAll() {
  for (const auto& [id, a] : Agents) Touch(id);
  for (const auto& [id, s] : Sessions) Touch(id);
  for (const auto& [native, on] : Ours) TouchOurs(native);
}

void State::ClearDirty() {
  dirty.clear();
  dirty_ours.clear();
  marks_complete = false;
  reconcile_all = false;
}

std::shared_ptr<const Agent> CloneAgent(const Agent* a) {
  return a == nullptr ? nullptr : std::make_shared<Agent>(*a);
}

std::shared_ptr<const Session> CloneSession(const Session* s) {
  if (s == nullptr) return nullptr;
  auto copy = std::make_shared<Session>(*s);
  copy->waits.reset();  // waits are never published
  return copy;
}

namespace {

State PublishedShell(const State& work) {
  State out;
  out.Version = work.Version;
  out.MachineID = work.MachineID;
  out.dir = work.dir;
  return out;
}

}  // namespace

std::shared_ptr<const State> State::Clone() const {
  auto out = std::make_shared<State>(PublishedShell(*this));
  out->Ours = Ours;
  for (const auto& [id, a] : Agents) {
    if (a != nullptr) out->Agents.emplace(id, CloneAgent(a.get()));
  }
  for (const auto& [id, s] : Sessions) {
    if (s != nullptr) out->Sessions.emplace(id, CloneSession(s.get()));
  }
  return out;
}

std::shared_ptr<const State> Republish(const std::shared_ptr<const State>& previous, State& work,
                                       const std::set<std::string>& marked,
                                       const std::set<std::string>& marked_ours) {
  if (previous == nullptr) {
    // Copying every record cost more than the load that made them.
    auto out = std::make_shared<State>(PublishedShell(work));
    out->Ours = work.Ours;
    for (const auto& [id, a] : work.Agents) {
      if (a != nullptr) out->Agents.emplace(id, a);
    }
    for (const auto& [id, s] : work.Sessions) {
      if (s != nullptr) out->Sessions.emplace(id, !s->waits.has_value() ? s : CloneSession(s.get()));
    }
    work.records_published = true;
    work.own_since.clear();
    return out;
  }
  auto out = std::make_shared<State>(PublishedShell(work));
  // Copies of the maps share every record with the previous copy.
  out->Agents = previous->Agents;
  out->Ours = previous->Ours;
  // Once work copies each record on its first edit since a publication,
  // a marked record is shared too: work is made to copy it again before
  // its next edit, as after the first copy. A first scan marks every
  // session it found, and copying them all cost more than its publish.
  const bool share = work.records_published;
  // The sessions are made in one pass over the previous copy's, in id
  // order beside the marked ids: each is appended, so a flood of new ids
  // costs no insert in the middle.
  auto prev = previous->Sessions.begin();
  const auto prev_end = previous->Sessions.end();
  for (const std::string& id : marked) {
    bool shared = false;
    if (auto a = work.Agents.find(id); a != work.Agents.end() && a->second != nullptr) {
      out->Agents[id] = share ? a->second : CloneAgent(a->second.get());
      shared = share;
    } else {
      out->Agents.erase(id);
    }
    for (; prev != prev_end && (*prev).first < id; ++prev) out->Sessions.emplace((*prev).first, (*prev).second);
    if (prev != prev_end && (*prev).first == id) ++prev;
    if (auto s = work.Sessions.find(id); s != work.Sessions.end() && s->second != nullptr) {
      const bool as_is = share && !s->second->waits.has_value();
      out->Sessions.emplace(id, as_is ? s->second : CloneSession(s->second.get()));
      shared = shared || as_is;
    }
    if (shared) work.own_since.erase(id);
  }
  for (; prev != prev_end; ++prev) out->Sessions.emplace((*prev).first, (*prev).second);
  for (const std::string& native : marked_ours) {
    if (work.Ours.contains(native)) {
      out->Ours[native] = true;
    } else {
      out->Ours.erase(native);
    }
  }
  return out;
}

}  // namespace kesh::registry
