#pragma once
// What a unit's builder (engine/feature.h) is handed inside one maintain
// pass: the pass's clock instant, its plan, its clone of the fast inputs
// and the calls that hand each rebuilt topic's value to the pass, which
// compares its change key, holds it and follows its derived marks.
//
// Lifetime: valid only during the builder's call. The engine's main mutex
// is held throughout: a builder may call the engine's *Locked methods and
// must not take that mutex. Not safe for concurrent use.

#include <memory>
#include <string>
#include <string_view>

#include "base/time.h"
#include "engine/assembly/fast_inputs.h"
#include "engine/maintain/maintain.h"
#include "engine/marks/topic_set.h"
#include "wire/snapshot.h"

namespace kesh::engine {

class Engine;

class UnitRun {
 public:
  virtual ~UnitRun() = default;

  virtual Engine& engine() = 0;
  virtual Time Now() const = 0;
  virtual const PassPlan& Plan() const = 0;
  // The pass's clone; the engine's record becomes it when the pass ends
  // well.
  virtual FastInputs& Fast() = 0;
  // What the pass returns; a builder fills the parts that are its own.
  virtual PassResult& Result() = 0;
  // The clock plan the pass leaves behind.
  virtual ClockPlan& Clocks() = 0;

  // Whether the topic is rebuilt whole in this pass (not record by record).
  virtual bool Whole(std::string_view topic) const = 0;
  // Whether the topic's key moved earlier in this pass.
  virtual bool Moved(std::string_view topic) const = 0;
  // The seven-day window must be refreshed: set from the plan and
  // the fast inputs when the pass starts, raised and cleared by builders.
  virtual bool& RefreshWeek() = 0;

  // Hands a rebuilt topic to the pass; CompareKey with a change key the
  // builder already computed.
  virtual void Compare(std::string_view topic, const wire::TopicValue& v) = 0;
  virtual void CompareKey(std::string_view topic, const wire::TopicValue& v, std::string key) = 0;
  // The same with the key shared, not copied: a topic of thousands of
  // records has a key of megabytes, which the value, the pass and the kept
  // fields then hold once between them.
  virtual void CompareSharedKey(std::string_view topic, const wire::TopicValue& v,
                                std::shared_ptr<const std::string> key) = 0;
  // The topic waits for a later pass.
  virtual void Carry(std::string_view topic) = 0;
  // Runs the tests' stand-in for this unit (Engine::PassSeams); false when
  // none is set.
  virtual bool StandIn() = 0;
};

}  // namespace kesh::engine
