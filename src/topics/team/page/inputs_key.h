#pragma once
// The key of a team page's inputs: a SHA-256 streamed over everything Topic
// reads of one TopicInputs (the team state, the service's reachability, the
// invitations, candidates, issues and plan-copy flags, the sent summary and
// panel, each board by identity, the sign-in, the engine's facts), and of
// the clock only which side of each threshold the page's rows are on. Equal
// keys give pages with equal change keys, so the team pass asks for a build
// only when this key moved, instead of building the page to find out.
//
// Reads the sender, the puller and the sign-in through their locked calls;
// safe for concurrent use. Never fails: an input that does not encode keys
// with the clock, so the page is built.

#include <string>

#include "team/topic_inputs.h"

namespace kesh::team {

// Hex digest; never empty.
std::string TopicInputsKey(const TopicInputs& in);

}  // namespace kesh::team
