#pragma once
// Who produced an output row (an agent, a session or named authors) and how
// many of that producer's rows are in review; runs of look-alike reports
// grouped into families; and whose a row is: the owner's own or a
// teammate's, which also leaves another author's forge-found pull requests
// out of the rows. With the small readers of the state these need beside
// those of own_prs.h: the discovery key of each address and the forge's
// answer for a reference.
//
// Pure functions over rows and published states, safe from any thread.

#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <set>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "forge/own_prs.h"
#include "outputs/row_class.h"
#include "outputs/state/shelves.h"
#include "wire/topics_outputs.h"

namespace kesh::outputs {

// A teammate as the team service knows them.
struct Person {
  std::string Login;
  std::string Name;
};

std::optional<wire::OutputProducer> ProducerOf(const wire::Output& row,
                                               const AgentNameFn& agent_name,
                                               const SessionAgents& agents);
void NameProducers(std::vector<wire::Output>& rows, const AgentNameFn& agent_name,
                   const SessionAgents& agents);
// NameProducers, then each producer's count of rows in review; after the
// review decision.
void AttachProducers(std::vector<wire::Output>& rows, const AgentNameFn& agent_name,
                     const SessionAgents& agents);
// Groups three or more announced reports of one producer whose titles share
// a stem before a time stamp; answers how many rows were marked routine.
int AttachFamilies(std::vector<wire::Output>& rows);

std::vector<std::string> AuthorNames(std::string_view authors);
const Person* PersonOf(std::string_view written, const std::vector<Person>& people);
std::string DisplayName(std::string_view written, const std::vector<Person>& people);
// Every word of author (trailing dots dropped) begins some word of identity.
bool SameIdentity(std::string_view author, std::string_view identity);
// (true, the first author) when no author is the local name.
std::pair<bool, std::string> AuthorsAreSomeoneElse(std::string_view authors,
                                                   std::string_view local_name);

struct WhoseFacts {
  std::string LocalName;
  std::string OwnerLogin;
  const PRDiscovery* Discovery = nullptr;
  bool Minted = false;
  std::vector<Person> People;
};
struct Whose {
  std::string whose;  // "yours" or "team"
  std::string teammate;
};
Whose WhoseOf(const wire::Output& row, const WhoseFacts& facts);
using DiscoveriesByAddress = std::map<std::string, Ref<PRDiscovery>, std::less<>>;
void AttachWhose(std::vector<wire::Output>& rows, const DiscoveriesByAddress& discoveries,
                 const CanonicalSet& minted, std::string_view owner_login,
                 std::string_view local_name, const std::vector<Person>& people);
// One row's whose and teammate; facts' LocalName, OwnerLogin and People are
// read, its Discovery and Minted set for the row.
void AttachWhoseOf(wire::Output& row, WhoseFacts& facts, const DiscoveriesByAddress& discoveries,
                   const CanonicalSet& minted);

// The forge's stored answer for a pull-request reference, or null.
Ref<PRState> PRRecord(const State& s, std::string_view ref);

// Canonical address -> the discovery key standing for it; computed once on
// first call, for one build.
using DiscoveryKeysFn = std::function<const std::map<std::string, std::string, std::less<>>&()>;
DiscoveryKeysFn DiscoveryKeys(const State& s);

// ByAnotherAuthor for the discovery standing for address or, failing that,
// for the forge's answer about it. A null keys is made for the call.
bool AnsweredByAnotherAuthor(const State& s, std::string_view address, OwnPRURLs& own,
                             const HandoffHeads& handoff, const DiscoveryKeysFn& keys);

}  // namespace kesh::outputs
