#pragma once
// The shape of the `hooks` member the runtimes share, and how the
// installer recognises its own entries in it (hook entries and guard
// entries) among the owner's. Pure functions over raw JSON values.

#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "base/error.h"
#include "base/json.h"
#include "base/json_record.h"
#include "integrate/jsonedit.h"

namespace kesh::integrate {

// A group of hook entries under an event. Entries stay raw so that the
// owner's ones pass through untouched.
struct Group {
  std::string matcher;
  std::vector<json::Raw> hooks;
};
KESH_JSON_RECORD(Group, KESH_F(matcher, "matcher"), KESH_F(hooks, "hooks"));

// One hook entry.
struct EntryJSON {
  std::string type;
  std::string command;
  int64_t timeout = 0;
};
KESH_JSON_RECORD(EntryJSON, KESH_F(type, "type"), KESH_F(command, "command"),
                 KESH_F(timeout, "timeout", json::kOmitEmpty));

// A JSON array's elements (null is the empty list); nullopt for any other
// value.
std::optional<std::vector<json::Raw>> ReadList(std::string_view raw);
// An object whose matcher, if present, is a string and whose hooks, if
// present, is an array; nullopt otherwise.
std::optional<Group> ReadGroup(std::string_view raw);
// A list every element of which reads as a group.
std::optional<std::vector<Group>> ReadGroups(std::string_view raw);
// An object whose type and command, if present, are strings and whose
// timeout, if present, is a whole number; nullopt otherwise.
std::optional<EntryJSON> ReadEntry(std::string_view raw);

// A `kesh hook` command for either runtime.
bool IsOurHook(std::string_view command);
// The guard script a guard command runs ("edit-reminders.py",
// "main-guard.py" or "launch-check.py"), or "" when it is none of ours.
std::string_view GuardScriptOf(std::string_view command);
bool IsOurGuard(std::string_view command);
bool IsOurs(std::string_view command);

using CommandTest = bool (*)(std::string_view command);
// Some group that reads as a group holds an entry that reads as an entry
// whose command passes test.
bool HasOurs(const std::vector<json::Raw>& groups, CommandTest test);
// Some member of a hooks object is a list that HasOurs with IsOurs.
bool ObjectHasOurs(const Object& hooks);

// The program path at the head of a hook command and the rest from " hook "
// on; nullopt when the head is not one absolute, well-quoted path.
struct HookCommand {
  std::string program;
  std::string rest;
};
std::optional<HookCommand> HookBinary(std::string_view command);

// The first `hooks` member of a file's content, parsed; nullopt when there
// is none. Errors: the parser's, whether of the file or of the member.
[[nodiscard]] kesh::Result<std::optional<Object>> HooksObject(std::string_view content);

// Calls fn(event, entry) for every entry, in file order, of each member of
// hooks whose value reads as a list of groups; entry is nullopt where the
// value does not read as an entry.
void ForEachEntry(const Object& hooks,
                  const std::function<void(const std::string& event,
                                           const std::optional<EntryJSON>& entry)>& fn);

// One event name per entry of ours in a file's first `hooks` object, in
// file order; empty when the content does not parse.
std::vector<std::string> OurEvents(std::string_view content);

}  // namespace kesh::integrate
