#pragma once
// Test support: a work store that hands every call to another store, so a
// test can override the one call it wants to fail or watch (a Create that
// fails at its third call, say) while the rest reach a real work.db. Its
// capabilities are the other store's, so the plan and exploration views
// stay the real ones. Test code only.

#include <string_view>
#include <vector>

#include "work/verbs.h"

namespace kesh::work::testdata {

// s must outlive it.
class ForwardingStore : public Store {
 public:
  explicit ForwardingStore(Store& s) : s_(s) {}
  Status Snapshot(const Context& c, WorkTopic& o) override { return s_.Snapshot(c, o); }
  Status Get(const Context& c, std::string_view id, TaskDetail& o) override { return s_.Get(c, id, o); }
  Result<Detail> ReadDetail(const Context& c, std::string_view id) override { return s_.ReadDetail(c, id); }
  Result<Task> Create(const Context& c, Draft d) override { return s_.Create(c, std::move(d)); }
  Result<Offers> Available(const Context& c, AvailableReq r) override { return s_.Available(c, std::move(r)); }
  Result<Claimed> Claim(const Context& c, ClaimReq r) override { return s_.Claim(c, std::move(r)); }
  Result<HeartbeatReply> Heartbeat(const Context& c, HeartbeatReq r) override {
    return s_.Heartbeat(c, std::move(r));
  }
  Result<Task> Handoff(const Context& c, HandoffReq r) override { return s_.Handoff(c, std::move(r)); }
  Result<Task> Complete(const Context& c, CompleteReq r) override { return s_.Complete(c, std::move(r)); }
  Result<Task> Fail(const Context& c, FailReq r) override { return s_.Fail(c, std::move(r)); }
  JudgeResult ExpireSweep(const Context& c, Time now) override { return s_.ExpireSweep(c, now); }
  Result<HumanRequest> AskHuman(const Context& c, AskReq r) override { return s_.AskHuman(c, std::move(r)); }
  Result<Answered> Answer(const Context& c, AnswerReq r) override { return s_.Answer(c, std::move(r)); }
  Status RecordAnswerTold(const Context& c, int64_t q, AnswerTold t) override {
    return s_.RecordAnswerTold(c, q, std::move(t));
  }
  Status RecordTouched(const Context& c, std::string_view task, const std::vector<std::string>& paths,
                       const std::vector<Ref>& refs, std::string_view source, Time at) override {
    return s_.RecordTouched(c, task, paths, refs, source, at);
  }
  Result<std::vector<HandedOffBranch>> HandedOffBranches(const Context& c) override {
    return s_.HandedOffBranches(c);
  }
  Result<std::vector<Relation>> Relations(const Context& c, std::string_view task) override {
    return s_.Relations(c, task);
  }
  Result<Replayed> Replay(const Context& c, std::string_view key) override { return s_.Replay(c, key); }
  Result<bool> TakeModelAttempt(const Context& c, std::string_view purpose, int64_t ceiling) override {
    return s_.TakeModelAttempt(c, purpose, ceiling);
  }
  Result<std::vector<MirelItem>> MirelQueue(const Context& c) override { return s_.MirelQueue(c); }
  Result<Folded> Fold(const Context& c, FoldReq r) override { return s_.Fold(c, std::move(r)); }
  Result<Rerouted> Reroute(const Context& c, RerouteReq r) override { return s_.Reroute(c, std::move(r)); }
  Result<Reading> PrepareReading(const Context& c, PrepareReq r) override {
    return s_.PrepareReading(c, std::move(r));
  }
  StoreCapabilities Capabilities() override { return s_.Capabilities(); }

 private:
  Store& s_;
};

}  // namespace kesh::work::testdata
