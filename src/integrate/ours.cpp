/*
 * Raw JSON text goes through ReadList, ReadGroup and ReadEntry, one level each, down to a command
 * string that IsOurs tests by its text. HasOurs and ObjectHasOurs stop at the first match, while
 * OurEvents starts from a whole file's content and gathers every match through ForEachEntry.
 * Values that do not read as expected are skipped or give nullopt, so odd settings of the owner's
 * never raise an error here; only HooksObject passes parse errors on.
 */
#include "integrate/ours.h"

#include "base/json_read.h"
#include "base/strings.h"
#include "integrate/guards.h"
#include "integrate/shell.h"

namespace kesh::integrate {

namespace {

template <class T>
std::optional<T> ReadRecord(std::string_view raw) {
  auto doc = json::Document::Parse(raw);
  if (!doc || !doc->root().IsObject()) return std::nullopt;
  T out{};
  if (!json::DecodeValue(doc->root(), out)) return std::nullopt;
  return out;
}

constexpr std::string_view kGuardFolder = "/kesh-protocol/scripts/";

// The guard table's script names, in its order.
const std::vector<std::string>& GuardScripts() {
  // Built once, on first use. The list lives as long as the program, which lets GuardScriptOf
  // return a view into it.
  static const std::vector<std::string> names = [] {
    std::vector<std::string> out;
    for (const GuardEntry& e : GuardEntries("")) out.push_back(e.script);
    return out;
  }();
  return names;
}

}  // namespace

std::optional<std::vector<json::Raw>> ReadList(std::string_view raw) {
  auto doc = json::Document::Parse(raw);
  if (!doc) return std::nullopt;
  const json::Value root = doc->root();
  if (root.IsNull()) return std::vector<json::Raw>{};
  if (!root.IsArray()) return std::nullopt;
  std::vector<json::Raw> out;
  out.reserve(root.size());
  // The text is copied into each Raw because the document it comes from is gone once this function
  // returns.
  root.ForEachElement([&](json::Value v) {
    out.push_back(json::Raw{std::string(v.RawText())});
    return true;
  });
  return out;
}

std::optional<Group> ReadGroup(std::string_view raw) { return ReadRecord<Group>(raw); }

// One element that is not a group fails the whole list. HasOurs is more lenient: it passes over
// such an element and still searches the others.
std::optional<std::vector<Group>> ReadGroups(std::string_view raw) {
  auto list = ReadList(raw);
  if (!list) return std::nullopt;
  std::vector<Group> out;
  for (const json::Raw& g : *list) {
    auto group = ReadGroup(g.bytes);
    if (!group) return std::nullopt;
    out.push_back(std::move(*group));
  }
  return out;
}

std::optional<EntryJSON> ReadEntry(std::string_view raw) { return ReadRecord<EntryJSON>(raw); }

// "/x/kesh hook --runtime codex" passes. The spaces around the word are part of the test, so a
// path such as /x/hook does not match by itself.
bool IsOurHook(std::string_view command) {
  return Contains(command, " hook ") &&
         (Contains(command, "--runtime claude_code") || Contains(command, "--runtime codex"));
}

// The folder must stand directly before the script name, so a script of the same name elsewhere is
// not taken for ours. The view returned points into the static list, not into command, and may
// outlive it.
std::string_view GuardScriptOf(std::string_view command) {
  for (const std::string& script : GuardScripts()) {
    if (Contains(command, std::string(kGuardFolder) + script)) return script;
  }
  return {};
}

bool IsOurGuard(std::string_view command) { return !GuardScriptOf(command).empty(); }

bool IsOurs(std::string_view command) { return IsOurHook(command) || IsOurGuard(command); }

bool HasOurs(const std::vector<json::Raw>& groups, CommandTest test) {
  for (const json::Raw& g : groups) {
    auto group = ReadGroup(g.bytes);
    if (!group) continue;
    for (const json::Raw& e : group->hooks) {
      auto entry = ReadEntry(e.bytes);
      if (entry && test(entry->command)) return true;
    }
  }
  return false;
}

bool ObjectHasOurs(const Object& hooks) {
  for (const Member& m : hooks.members) {
    auto list = ReadList(m.val);
    if (list && HasOurs(*list, &IsOurs)) return true;
  }
  return false;
}

std::optional<HookCommand> HookBinary(std::string_view command) {
  const size_t at = command.find(" hook ");
  // At 0 there would be no program before the word.
  if (at == std::string_view::npos || at == 0) return std::nullopt;
  Unquoted head = ShellUnquote(command.substr(0, at));
  if (!head.absolute) return std::nullopt;
  // "/x/kesh hook --runtime codex" gives program "/x/kesh" and rest " hook --runtime codex". The
  // rest keeps its leading space, so a caller can append it directly to a program path.
  return HookCommand{std::move(head.text), std::string(command.substr(at))};
}

kesh::Result<std::optional<Object>> HooksObject(std::string_view content) {
  KESH_ASSIGN_OR_RETURN(Object root, ParseObject(content));
  auto raw = root.Get("hooks");
  if (!raw) return std::optional<Object>();
  KESH_ASSIGN_OR_RETURN(Object hooks, ParseObject(*raw));
  return std::optional<Object>(std::move(hooks));
}

void ForEachEntry(const Object& hooks,
                  const std::function<void(const std::string& event,
                                           const std::optional<EntryJSON>& entry)>& fn) {
  for (const Member& m : hooks.members) {
    auto groups = ReadGroups(m.val);
    if (!groups) continue;
    // An entry that does not read still reaches fn, as nullopt, so callers must check it before
    // use.
    for (const Group& g : *groups)
      for (const json::Raw& e : g.hooks) fn(m.key, ReadEntry(e.bytes));
  }
}

std::vector<std::string> OurEvents(std::string_view content) {
  std::vector<std::string> out;
  auto hooks = HooksObject(content);
  // The first test catches content that does not parse, the second a file without the member.
  if (!hooks || !*hooks) return out;
  ForEachEntry(**hooks, [&](const std::string& event, const std::optional<EntryJSON>& entry) {
    // An event holding two entries of ours is listed twice.
    if (entry && IsOurs(entry->command)) out.push_back(event);
  });
  return out;
}

}  // namespace kesh::integrate
