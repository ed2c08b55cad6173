#pragma once
// The small shared operations of the Scratchpad builders: the row the
// registry remembers for a line and its one memory line, the day and clock
// words, the newest-first order of entries, the short content hash behind
// check versions and ids, clipping to a count of characters, the loose
// normalisation of an answer, the overlap tokens the task and pull-request
// matching rests on, and the totals line for lines held back until their
// conversations end.
//
// Pure functions, safe for concurrent use. The overlap stop words are
// filled once (scratchFillOverlapStop) before any build reads them and
// only read afterwards.

#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "base/time.h"
#include "base/zone.h"
#include "topics/scratchpad/tables/records.h"
#include "topics/scratchpad/page.h"

namespace kesh::topics::scratchpad {

// The row remembered for an entry of the repository: kind = the section
// kind, "quiet:" in front when the entry waits, is not needed or is held;
// its three times stay zero (the registry's write fills them).
ScratchpadItem record(const scratchpadEntry& e, std::string_view repo_id);
// The line remembered for an entry: its whole words when it has a hint and
// a headline, else its headline, else its words clipped to 120 characters.
std::string memoryLine(const scratchpadEntry& e);

// "7 Mar" and "09:05": the instant in the zone.
std::string scratchDay(const TimeZone& zone, Time t);
std::string scratchClock(const TimeZone& zone, Time t);

// a stands before b: a is later, or at one instant a's id is smaller.
bool scratchNewer(const scratchpadEntry& a, const scratchpadEntry& b);
void scratchNewestFirst(std::vector<scratchpadEntry>& entries);

// 16 lower-case hex digits: the first 8 bytes of SHA-256 over the parts
// joined by one NUL byte.
std::string scratchHash(const std::vector<std::string>& parts);
// The text trimmed; longer than max characters (code points, an invalid
// byte counting one), its first max − 1 trimmed again and "…" added. Never
// cuts inside a UTF-8 sequence.
std::string scratchClip(std::string_view s, int64_t max);
// The loose tokens joined by single blanks: two answers agreeing here are
// the same answer.
std::string scratchNorm(std::string_view s);

// The stems of the text's fields (letters, decimal digits and "#"), stop
// words dropped before stemming: a set, each stem once, in the order first
// said.
std::vector<std::string> overlapTokens(std::string_view s);
// A lower-case word's stem: a final "s" (not "ss") off a word of 4 bytes or
// more, then at most one of "ing", "ed" off a word longer than it plus 3.
std::string overlapStem(std::string_view word);
// Fills the engine's overlap stop words, once per process; every later
// call does nothing. Called from the family's Declare, and by tests that
// match tokens without a daemon.
void scratchFillOverlapStop();

// The totals line for n lines held back while their conversations go on;
// unread: the running sessions are not read yet.
scratchpadTotal scratchHeldTotal(int64_t n, bool unread);

}  // namespace kesh::topics::scratchpad
