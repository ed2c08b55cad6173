#pragma once
// Write access: the sentences of a member without it and the notes a
// member's access check leaves. The checks themselves are Service methods
// (service.h). Pure functions.

#include <string>
#include <string_view>
#include <vector>

#include "base/error.h"
#include "base/time.h"

namespace kesh::teamsvc {

// "09:05 on 2026-03-14", in UTC.
std::string NoteTime(Time t);
// 409 "%s has no write access to %s — a member of this team must have it.".
Error NoWriteRefusal(std::string_view login, const std::vector<std::string>& remotes);
// 409 for a write-access check GitHub did not answer: "GitHub could not be
// reached, so %s's write access could not be checked — …".
Error UncheckedAccessRefusal(std::string_view login, std::string_view team_name);
// 403 for a suspended member's rows: "your rows are not flowing to %s: %s …"
// with the membership's note.
Error NotFlowingRefusal(std::string_view team_name, std::string_view note);
// "write access to %s lost since %s — an owner decides."
std::string SuspensionNote(const std::vector<std::string>& missing, Time since);
// The previous note with its dated remark (if any) replaced by remark.
std::string DatedNote(std::string_view previous, std::string_view remark);
// "GitHub could not be reached at %s, so this is the answer from %s."
std::string StaleNote(std::string_view previous, Time last_check, Time now);
// "the Skeld App is no longer installed on %s, so this is the answer from
// %s — reinstall it on %s."
std::string UninstalledNote(std::string_view previous, std::string_view account, Time last_check);
// "write" and "admin" are write access; every other word is not.
inline bool CanWrite(std::string_view permission) { return permission == "write" || permission == "admin"; }

}  // namespace kesh::teamsvc
