#pragma once
// The install report of "three things", composed from a snapshot of the
// contract topics: the opening, the fixed data statement and the three
// slots. Pure: nothing here touches a file, a store or the network, so a
// composition may run on any thread. The data statement is built once and
// only copied afterwards.

#include <string>
#include <vector>

#include "base/time.h"
#include "onboard/candidate.h"
#include "onboard/selection.h"
#include "wire/topics_flowcharts.h"
#include "wire/topics_outputs.h"
#include "wire/topics_runs.h"
#include "wire/topics_runtimes.h"
#include "wire/topics_sessions.h"
#include "wire/topics_workspaces.h"

namespace kesh::onboard {

// What one composition reads. Missing topics are empty records.
struct Inputs {
  Time Now{};        // also the reference for "this week", months and days
  std::string Home;  // the owner's home folder as the caller found it
  onboard::Selection Selection;
  std::vector<Candidate> Candidates;  // offered and left out
  Time Since{};  // start of the earliest session known; zero when none
  wire::Agents Agents;
  wire::Spend Spend;
  std::vector<wire::FlowchartRow> Charts;
  wire::Outputs Outputs;
  wire::Messages Messages;
};

// The onboard topic for these inputs: generated_at, the opening, fresh
// copies of the data statement and the three slots (spend, how it works,
// for you). Repos, assets, grouping and done are left for the caller.
wire::Onboard Compose(const Inputs& in);

// The opening record: repositories read, written in, sessions and the
// sentence.
wire::OnboardOpening Opening(const Inputs& in);

// A topic holding only fresh copies of the data statement (reads, stays,
// sends); generated_at is zero.
wire::Onboard Statement();

// "Everything Kesh keeps is in ~/.local/state/kesh. No account, no cloud
// copy.", naming this platform's state folder with the home written "~".
const std::string& StaysSentence();
// "Kesh asks Claude Code or Codex — on this machine, under your own account — "
// followed by every runtime purpose's phrase.
const std::string& RuntimeSentence();

}  // namespace kesh::onboard
