#pragma once
// Who produced an output row (an agent, a session or named authors) and how
// many of that producer's rows are in review; runs of look-alike reports
// grouped into families; and whose a row is: the owner's own or a
// teammate's, which also leaves another author's forge-found pull requests
// out of the rows. With the small readers of the state these need: the
// addresses pending creates minted, this machine's own pull requests, the
// discovery key of each address and the forge's answer for a reference.
//
// Pure functions over rows and published states, safe from any thread;
// NoteOwnerLogin changes a working state under the store's update.

#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <set>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "outputs/row_class.h"
#include "outputs/shelves.h"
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
using CanonicalSet = std::set<std::string, std::less<>>;
using DiscoveriesByAddress = std::map<std::string, Ref<PRDiscovery>, std::less<>>;
void AttachWhose(std::vector<wire::Output>& rows, const DiscoveriesByAddress& discoveries,
                 const CanonicalSet& minted, std::string_view owner_login,
                 std::string_view local_name, const std::vector<Person>& people);

// Canonical addresses of the pending creates whose outcome is "minted".
CanonicalSet RowMintedPRURLs(const State& s);
// The forge's stored answer for a pull-request reference, or null.
Ref<PRState> PRRecord(const State& s, std::string_view ref);

// Computed once on first call, for one build.
using OwnSetFn = std::function<const CanonicalSet&()>;
using DiscoveryKeysFn = std::function<const std::map<std::string, std::string, std::less<>>&()>;
// The minted addresses and those of every detected pull request.
OwnSetFn RowOwnPRURLs(const State& s);
// Canonical address -> the discovery key standing for it.
DiscoveryKeysFn DiscoveryKeys(const State& s);

// Whether a pull request's head branch was handed to this machine.
using HandoffHeads = std::function<bool(const std::string& address, const PRDiscovery& d)>;
// Answers false for every pull request.
HandoffHeads RowNoHandoffs();

// The owner's forge login, from the "global" poll schedule.
std::string RowOwnerLogin(const State& s);
// Keeps login on the "global" schedule, marking it when it changed.
void RowNoteOwnerLogin(State& s, std::string_view login);
// Whether another author opened the pull request, it is not this
// machine's, and it was not handed here.
bool RowByAnotherAuthor(const State& s, std::string_view address, const PRDiscovery* d,
                     const OwnSetFn& own, const HandoffHeads& handoff);
// Marks d Own when another login opened a pull request this machine made;
// the caller writes d.
bool RowNoteOwn(const State& s, std::string_view address, PRDiscovery& d, const OwnSetFn& own);
bool AnsweredByAnotherAuthor(const State& s, std::string_view address, const OwnSetFn& own,
                             const HandoffHeads& handoff, const DiscoveryKeysFn& keys);

}  // namespace kesh::outputs
