#pragma once
// What a unit's full builder (engine/feature.h) is handed inside a full
// build: the instant the topics are computed for, the gathered inputs, the
// new fast inputs it fills, the clock plan the build leaves behind and the
// snapshot the build returns.
//
// Lifetime: valid only during the builder's call. The engine's main mutex
// is held throughout: a builder may call the engine's *Locked methods and
// must not take that mutex. Not safe for concurrent use.

#include "base/time.h"
#include "engine/assembly/build_inputs.h"
#include "engine/assembly/fast_inputs.h"
#include "engine/marks/topic_set.h"
#include "wire/snapshot.h"

namespace kesh::engine {

class Engine;

class FullRun {
 public:
  virtual ~FullRun() = default;

  virtual Engine& engine() = 0;
  virtual Time Now() const = 0;
  virtual const BuildInputs& Inputs() const = 0;
  // The record the build leaves as the engine's fast inputs; units run in
  // declaration order, so a unit reads what earlier units filled.
  virtual FastInputs& Fast() = 0;
  virtual ClockPlan& Clocks() = 0;
  // The topics the build returns.
  virtual wire::Snapshot& Out() = 0;
};

}  // namespace kesh::engine
