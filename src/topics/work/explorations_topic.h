#pragma once
// The engine's side of the explorations topic and of one exploration's
// detail: which explorations a build read, the note when none can be
// shown, the question a round waits on, the topic as the question topics
// build it, and the app's detail request answered from the published topic
// and a fresh store read.
//
// The published topic and declaring list are swapped in atomically and
// never changed after; the detail request takes no engine lock beyond the
// brief one that reaches the store handle.

#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "base/context.h"
#include "base/time.h"
#include "base/zone.h"
#include "engine/assembly/build_inputs.h"
#include "planview/explorations.h"
#include "topics/work/detail_reads.h"
#include "wire/plans/topics_explorations.h"

namespace kesh::engine {
class Engine;
}

namespace kesh::topics::work {

// The build's explorations, or the note shown instead: noStore without a
// read, the work note of a failed read, and the remote sentence for a store
// that keeps no explorations.
planview::explorationRead explorationReadOf(const engine::WorkRead* read, std::string_view noStore);
// The note of a build with no work-store read; the caller holds the
// engine's main mutex.
std::string noExplorationsNoteLocked(engine::Engine& e);
// The contract's question for a stored round question at step.
wire::Question roundQuestion(std::string_view step, const kesh::work::HumanRequest& q);

// The explorations a build shows (the engine's main mutex held). read: the
// build's work read, or the one held from an earlier build; null when none
// was read yet, and then none while a store is open.
std::optional<planview::explorationRead> explorationsReadLocked(engine::Engine& e, const engine::WorkRead* read);
// The topic of one build from that read (null: none), listing the
// explorer's untied sessions; published as it is returned. plans may be
// null.
std::shared_ptr<const wire::Explorations> explorationsLocked(engine::Engine& e, const planview::explorationRead* got,
                                                            const std::vector<wire::PlanRow>* plans,
                                                            std::shared_ptr<const std::vector<std::string>> declaring,
                                                            std::vector<wire::UntiedSession> untied);

// What the topics last published; null before the first build.
std::shared_ptr<const wire::Explorations> ExplorationsPublished(engine::Engine& e);
std::shared_ptr<const std::vector<std::string>> MirelDeclaringPublished(engine::Engine& e);

// The app's request answered at now in zone; ExplorationDetail uses the
// engine's clock and the local zone.
ExplorationDetailResult explorationDetailAt(engine::Engine& e, const Context& ctx,
                                                    const ExplorationDetailReq& req, Time now,
                                                    const TimeZone& zone);
ExplorationDetailResult ExplorationDetail(engine::Engine& e, const Context& ctx,
                                                  const ExplorationDetailReq& req);

}  // namespace kesh::topics::work
