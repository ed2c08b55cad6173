#pragma once
// What one team's board may hold: machines per person, machines per team
// and the board's size in bytes. Each is a setting of `kesh team serve`
// with the default below; a call that would pass one is refused with a
// sentence and changes nothing. The board's bound stays under what a
// teammate's machine takes in (kMachineSideBoardBytes), so no board ever
// freezes every teammate. Plain values.

#include <cstdint>
#include <initializer_list>
#include <string>
#include <string_view>

#include "base/error.h"

namespace kesh::teamsvc {

// The most bytes of a board a machine reads (the team client's reply cap).
inline constexpr int64_t kMachineSideBoardBytes = int64_t{32} << 20;

struct Limits {
  int64_t machines_per_person = 32;
  int64_t machines_per_team = 512;
  // Half the machine side's cap: the check runs without locking the team,
  // so check-ins at the same moment may pass it by their own summaries.
  int64_t board_bytes = int64_t{16} << 20;
};

// The environment variables that set them (a set variable wins over its flag).
inline constexpr std::string_view kEnvMachinesPerPerson = "KESH_TEAM_MAX_MACHINES_PER_PERSON";
inline constexpr std::string_view kEnvMachinesPerTeam = "KESH_TEAM_MAX_MACHINES_PER_TEAM";
inline constexpr std::string_view kEnvBoardBytes = "KESH_TEAM_MAX_BOARD_BYTES";

// The limits from their texts (empty: the default; a number as ParseInt
// reads it in base 10, base/strconv.h). Fails with kInvalidArgument and a
// sentence naming the setting for a text that is not a whole number of at
// least 1, and for a board bound over kMachineSideBoardBytes.
[[nodiscard]] Result<Limits> ParseLimits(std::string_view per_person, std::string_view per_team,
                                         std::string_view board_bytes);

// The most bytes an entry adds to a board besides its summaries: its texts
// as they are written (escapes counted), and for its keys, times, presence
// word and age a fixed allowance: kMachineFrameBound for a machine's (140
// bytes at most), kPersonFrameBound for a person's (244 at most);
// kBoardFrameBound for the board's own fields.
int64_t EntryBound(int64_t frame, std::initializer_list<std::string_view> texts);
inline constexpr int64_t kMachineFrameBound = 192;
inline constexpr int64_t kPersonFrameBound = 320;
inline constexpr int64_t kBoardFrameBound = 65536;

}  // namespace kesh::teamsvc
