#pragma once
// A topic record's change key and its JSON may come from one encoding. While
// a TopicValue works out its record's key it opens a place on its thread for
// that record's JSON; a SteadyKey that encoded the JSON on the way offers it
// there, and the value hands it out as its JSON instead of encoding the
// record again. Used by the topic sources and wire/snapshot.cpp only.
//
// Thread safety: the place is the calling thread's own; nothing is shared.

#include <optional>
#include <string>

namespace kesh::wire::internal {

// Opens the place for record's JSON on this thread for the object's
// lifetime; an enclosing place is restored after it.
class JSONPlace {
 public:
  JSONPlace(const void* record, std::optional<std::string>* into);
  ~JSONPlace();
  JSONPlace(const JSONPlace&) = delete;
  JSONPlace& operator=(const JSONPlace&) = delete;

 private:
  const void* prev_record_;
  std::optional<std::string>* prev_into_;
};

// Hands over the JSON of record (its bytes exactly as the record's own
// encoding gives them) when a place for that record is open on this thread;
// otherwise drops it.
void OfferJSON(const void* record, std::string json);

}  // namespace kesh::wire::internal
