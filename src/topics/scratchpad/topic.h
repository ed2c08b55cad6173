#pragma once
// The scratchpad topic as the app receives it: the pages projected onto the
// wire's records, held with the key that decides whether a new set is
// published.

#include <cstdint>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "base/error.h"
#include "base/time.h"
#include "topics/scratchpad/page.h"
#include "wire/topics_scratchpad.h"

namespace kesh::topics::scratchpad {

// What the family last published: the topic, its minute key (empty: none
// could be made, so the next set always publishes) and the generation
// counter the topic's Gen is taken from.
struct scratchpadHeld {
  std::shared_ptr<const wire::Scratchpad> topic;
  std::string minuteKey;
  uint64_t scratchGen = 0;
};

// The topic of these pages, in their order: schema 1, generation 0.
wire::Scratchpad scratchpadTopic(const std::vector<scratchpadPage>& pages);
// The same from pages that are spent: their texts are moved, not copied.
wire::Scratchpad scratchpadTopic(std::vector<scratchpadPage>&& pages);
// One page as the app reads it.
wire::ScratchpadRepository projectScratchpad(const scratchpadPage& p);
wire::ScratchpadRepository projectScratchpad(scratchpadPage&& p);
// One entry with its group number (0: none).
wire::ScratchpadItem scratchItemWire(const scratchpadEntry& e, std::string_view sectionKind, int64_t group);

// The key of a topic whose repositories' checked_at are truncated to the
// minute: two sets within one minute that differ only there share it. Made
// of one key per repository, so each can be made apart.
Result<std::string> scratchpadMinuteKey(const wire::Scratchpad& t);

// A projected repository with its share of the minute key, made where no
// lock is held; keyed is false when the key could not be made.
struct scratchpadKeyed {
  wire::ScratchpadRepository repo;
  std::string key;
  bool keyed = false;
};
scratchpadKeyed keyScratchpadRepo(wire::ScratchpadRepository r);

// The topic of no repository: schema 1 with an empty list.
wire::Scratchpad emptyScratchpad();

// Holds repos (sorted by repository id here) as the topic when its minute
// key differs from the held one, with the next generation; a key that
// cannot be made publishes and holds none. True when the held topic was
// replaced. The caller holds the lock guarding last.
bool publishScratchLocked(scratchpadHeld& last, std::vector<wire::ScratchpadRepository> repos);
// The same for repositories keyed already: under the lock only the keys
// are joined and compared.
bool publishScratchKeyedLocked(scratchpadHeld& last, std::vector<scratchpadKeyed> repos);

// The held topic; while nothing was published, the empty one is published
// first (generation 1).
std::shared_ptr<const wire::Scratchpad> scratchpadCachedLocked(scratchpadHeld& last);

}  // namespace kesh::topics::scratchpad
