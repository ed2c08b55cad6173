/*
 * Shows, sets and unsets one repository's pull-request headings for the Scratchpad, and sends an
 * agent's pin over the socket to the running Kesh. Both paths first turn what was typed, or a
 * folder, into a repository id with scratchpadRepositoryArg. The settings path opens the registry
 * itself, as a writer for set and unset, and closes it before poking the socket. The pin path
 * reads the registry just to learn which session and agent are calling, and leaves the writing to
 * the process that answers. Failures travel as finished sentences that can be shown as they are.
 */
#include "cli/work/scratchpad_verb.h"

#include <fmt/format.h>
#include <sys/stat.h>

#include <optional>

#include "base/json.h"
#include "base/json_record.h"
#include "base/path.h"
#include "base/strconv.h"
#include "base/strings.h"
#include "base/utf8.h"
#include "forge/pr_sections.h"
#include "hooks/claims.h"
#include "cli/common/daemon_reads.h"
#include "cli/common/termout.h"
#include "cli/common/verb_flags.h"
#include "platform/dirs.h"
#include "platform/words.h"
#include "poke/poke.h"
#include "registry/store.h"
#include "selfreport/resolve.h"
#include "worktool/caller.h"
#include "topics/scratchpad/tables/schema.h"
#include "topics/scratchpad/tables/tables.h"

namespace kesh::cli {

namespace {

// Both the word typed on the command line and the key the value is stored under, so changing it
// would orphan the settings already stored.
constexpr std::string_view kPadSetting = "pr_headings";
constexpr std::string_view kPadExampleID = "remote:github.com/octo/app";
constexpr std::string_view kPadNone = "none (no pull-request heading is read)";

// The limits are filled in from the constants that splitHeadings enforces, so the help cannot
// drift from what is accepted.
std::string padHelpText() {
  return fmt::format(
      "kesh scratchpad — the Scratchpad's settings for one repository\n"
      "\n"
      "  kesh scratchpad show <repository>\n"
      "      prints the settings, and says which are the defaults.\n"
      "  kesh scratchpad set <repository> pr_headings \"Not acted on|Open questions|Follow-ups\"\n"
      "      the pull-request headings whose items the Scratchpad lists, separated by |\n"
      "      (the one separator; a comma is part of no heading): at most {} headings of\n"
      "      at most {} characters each. The list replaces the defaults, which read no\n"
      "      heading.\n"
      "  kesh scratchpad unset <repository> pr_headings\n"
      "      goes back to the defaults.\n"
      "\n"
      "<repository> is the id the Scratchpad shows (such as {}), or a\n"
      "path inside the repository's checkout, such as . for the one you are in.\n",
      kMaxHeadings, kMaxHeadingChars, kPadExampleID);
}

// Decides whether a word is an id or a path, ignoring case, so "Remote:x" is an id too. A folder
// whose name really begins with "path:" has to be typed as "./path:x" to be taken as a path.
bool padIsIDForm(std::string_view s) {
  auto has = [&](std::string_view prefix) {
    return s.size() >= prefix.size() && EqualFold(s.substr(0, prefix.size()), prefix);
  };
  return has("remote:") || has("path:");
}

// True once one letter or digit is found, judged by code points and not bytes: "2024" passes, "--"
// does not. The loop relies on DecodeRune giving a size above zero for text that is not empty.
bool padHasWords(std::string_view s) {
  while (!s.empty()) {
    const DecodedRune r = DecodeRune(s);
    if (IsLetter(r.rune) || IsDigit(r.rune)) return true;
    s.remove_prefix(static_cast<size_t>(r.size));
  }
  return false;
}

// For display alone. The spaces around | are not stored, and an empty list becomes a phrase so
// that the line is not left blank.
std::string padJoined(const std::vector<std::string>& list) {
  return list.empty() ? std::string(kPadNone) : kesh::Join(std::span<const std::string>(list), " | ");
}

// Follows symbolic links, and answers false on any stat failure, so a file that cannot be reached
// counts as absent.
bool padIsFile(const std::string& p) {
  struct stat st {};
  return ::stat(p.c_str(), &st) == 0 && S_ISREG(st.st_mode);
}

// Returns 1 so that a caller can print and leave in one statement. Wrong usage does not come
// through here; it ends with 2.
int padFail(std::FILE* err, std::string_view sentence) {
  Put(err, "kesh scratchpad: " + std::string(sentence) + "\n");
  return 1;
}

// The reply members every line is first read for.
struct PadReplyHead {
  std::string type;
  std::string error;
};
KESH_JSON_RECORD(PadReplyHead, KESH_F(type, "type"), KESH_F(error, "error"));

}  // namespace

// Hands out a reference to one function object, made on the first call, so that assigning to it
// replaces the sender for the whole process. The lambda is needed because a default argument, here
// the time bound, is not part of a function's type. Nothing guards a replacement made while a pin
// is being sent.
ScratchpadSendFn& scratchpadSend() {
  static ScratchpadSendFn fn = [](const std::string& socket, const wire::ScratchpadRequest& req) {
    return scratchpadRequest(socket, req);
  };
  return fn;
}

// Gives back a repository id from either an id or a path. An id is checked for form alone, and
// whether Kesh knows it is left to the caller; a path must be an existing folder inside a
// checkout.
Result<std::string> scratchpadRepositoryArg(const std::string& typed) {
  const std::string arg(TrimSpace(typed));
  if (arg.empty()) {
    return Fail(Code::kInvalidArgument,
                fmt::format("name a repository: its id ({}) or a path inside its checkout", kPadExampleID));
  }
  // Tested before any path handling, or an id such as "remote:github.com/octo/app" would be joined
  // to the current folder and refused as a missing one.
  if (padIsIDForm(arg)) {
    const size_t colon = arg.find(':');
    if (TrimSpace(std::string_view(arg).substr(colon + 1)).empty()) {
      return Fail(Code::kInvalidArgument,
                  fmt::format("{} names no repository: give the whole id ({})", Quote(arg), kPadExampleID));
    }
    return arg;
  }
  std::string folder = arg;
  // Needed for words that no shell has expanded, such as an agent's. With the home "/home/u",
  // "~/src/app" becomes "/home/u/src/app". A bare "~" or "~name/x" is left alone, as is everything
  // when no home is known, and is then read as a relative path.
  if (folder.starts_with("~/")) {
    if (const std::string home = platform::HomeDir(); !home.empty()) folder = path::Join(home, folder.substr(2));
  }
  Result<std::string> abs = path::Abs(folder);
  if (!abs) return Fail(Code::kInvalidArgument, fmt::format("{} is not a path Kesh can read", Quote(arg)));
  struct stat st {};
  // A file is refused even when it lies inside a checkout; the resolver below is asked about
  // folders alone.
  if (::stat(abs->c_str(), &st) != 0 || !S_ISDIR(st.st_mode)) {
    return Fail(Code::kInvalidArgument, fmt::format("{} is not a repository id or a folder", Quote(arg)));
  }
  // The resolver reports failure as an empty id, which must not get through: it would become the
  // key of a setting or a pin.
  const std::string id = worktool::resolveScratchpadRepository()(*abs);
  if (id.empty()) {
    return Fail(Code::kInvalidArgument, fmt::format("{} is not inside a git checkout Kesh can name", *abs));
  }
  return id;
}

// Accepts the whole list or nothing, and names the first problem met. The order given is kept, and
// so are repeated headings.
Result<std::vector<std::string>> splitHeadings(const std::string& value) {
  // Checked on the whole value before splitting, so "A, B|C" is refused too. Otherwise someone
  // separating with commas would store one long heading that matches nothing.
  if (value.find(',') != std::string::npos) {
    return Fail(Code::kInvalidArgument, "separate headings with |, not commas: \"Not acted on|Follow-ups\"");
  }
  std::vector<std::string> out;
  for (const std::string& piece : kesh::Split(value, "|")) {
    const std::string h(TrimSpace(piece));
    // "A||B" has an empty middle piece and is refused, not quietly shortened to two headings.
    if (h.empty()) {
      return Fail(Code::kInvalidArgument, "a heading is empty: give each one words, with one | between two headings");
    }
    if (!padHasWords(h)) return Fail(Code::kInvalidArgument, fmt::format("{} is not a heading: it has no words", Quote(h)));
    // Counts code points, so a heading in accented letters gets the same room as a plain one
    // although it takes more bytes.
    if (RuneCount(h) > kMaxHeadingChars) {
      return Fail(Code::kInvalidArgument, fmt::format("a heading holds at most {} characters", kMaxHeadingChars));
    }
    out.push_back(h);
  }
  if (out.size() > kMaxHeadings) {
    return Fail(Code::kInvalidArgument, fmt::format("give at most {} headings", kMaxHeadings));
  }
  return out;
}

namespace {

// One repository's settings as `kesh scratchpad show --json` gives them.
struct PadShown {
  std::string repository;
  // Written as an array even when empty, which is the case for the defaults, so a script can
  // always loop over it.
  std::vector<std::string> pr_headings;
  std::string from;  // "defaults", "you", or "defaults: the stored value is not a list"
};
KESH_JSON_RECORD(PadShown, KESH_F(repository, "repository"),
                 KESH_F(pr_headings, "pr_headings", json::kAlwaysArray), KESH_F(from, "from"));

}  // namespace

// Returns 0 when done, 1 after a failure told in one sentence, and 2 for wrong usage. Words are
// checked before the registry is opened, so a mistyped command touches no file.
int scratchpadCommand(const std::vector<std::string>& given, std::FILE* out, std::FILE* err,
                      const config::Config& cfg, Time now) {
  std::vector<std::string> args = given;
  // Taken out of the copy first, so that the word counts below hold with or without it: "show
  // <repository> --json" still counts as two words.
  const bool as_json = TakeJsonFlag(args);
  if (args.empty()) {
    Put(out, padHelpText());
    return 2;
  }
  // Refers into args, so args must not grow, shrink or be reassigned from here on.
  const std::string& verb = args[0];
  if (verb == "-h" || verb == "--help" || verb == "help") {
    Put(out, padHelpText());
    return 0;
  }
  // Exact counts also catch a heading list typed without quotes: "set . pr_headings Not acted on"
  // has six words, so it gets the help instead of storing just "Not".
  const bool known = (verb == "show" && args.size() == 2) || (verb == "set" && args.size() == 4) ||
                     (verb == "unset" && args.size() == 3);
  if (!known) {
    Put(err, padHelpText());
    return 2;
  }
  if (StopAfterParse()) return 0;
  Result<std::string> id = scratchpadRepositoryArg(args[1]);
  if (!id) return padFail(err, id.error().text());
  if (verb != "show" && args[2] != kPadSetting) {
    return padFail(err, fmt::format("{} is not a setting; the one setting is {}", Quote(args[2]), kPadSetting));
  }
  std::vector<std::string> headings;
  // Split before the registry is opened, which is what makes "nothing was changed" true.
  if (verb == "set") {
    Result<std::vector<std::string>> split = splitHeadings(args[3]);
    if (!split) return padFail(err, split.error().text() + "; nothing was changed");
    headings = std::move(*split);
  }
  // A writer makes sure of the Scratchpad's tables itself: the daemon may
  // never have opened this file.
  std::unique_ptr<registry::Registry> reg =
      verb == "show" ? registry::Registry::NewReader(cfg.StateDir)
                     : registry::Registry::New(cfg.StateDir, {.families = {topics::scratchpad::ScratchpadSchema()}});
  struct Closer {
    // Closes the registry on every return below. It is declared after reg and so destroyed before
    // it, while the pointer is still good. Set and unset also close by hand before they poke, so
    // Close has to accept a second call.
    registry::Registry* r;
    ~Closer() { (void)r->Close(); }
  } closer{reg.get()};
  // A reader of a machine with no registry yet knows nothing and holds no
  // setting.
  const bool no_store = verb == "show" && !padIsFile(path::Join(cfg.StateDir, registry::kDBFile));
  // A typed id may hold a typing mistake, so the registry must know it. A path skips this: its id
  // came from a real checkout, and a setting can be made before the registry holds anything of
  // that repository.
  if (padIsIDForm(TrimSpace(args[1]))) {
    Result<bool> knows = no_store ? Result<bool>(false) : topics::scratchpad::ScratchpadTables(*reg).ScratchpadKnows(*id);
    if (!knows) return padFail(err, fmt::format("Kesh could not read its registry to check {}", *id));
    if (!*knows) {
      return padFail(err, fmt::format("Kesh does not know the repository {}: nothing of it is on {}. Give "
                                   "its id as the Scratchpad shows it, or a path inside its checkout",
                                   *id, platform::kWords.this_machine));
    }
  }
  if (verb == "show") {
    Result<std::optional<std::string>> value =
        no_store ? Result<std::optional<std::string>>(std::nullopt) : topics::scratchpad::ScratchpadTables(*reg).ScratchpadSettingFor(*id, kPadSetting);
    if (!value) return padFail(err, value.error().text());
    if (as_json) {
      // Starts as the defaults and is changed only if something is stored. A stored value that is
      // not a list leaves the default headings in place and says so in "from", so a damaged
      // setting does not pass for an untouched one.
      PadShown shown{.repository = *id, .pr_headings = outputs::DefaultPRSectionHeadings(), .from = "defaults"};
      if (*value) {
        if (std::optional<std::vector<std::string>> list = outputs::PRHeadingsSetting(**value)) {
          shown.pr_headings = std::move(*list);
          shown.from = "you";
        } else {
          shown.from = "defaults: the stored value is not a list";
        }
      }
      return PutJSON(out, err, "kesh scratchpad", shown);
    }
    std::string b = *id + "\n";
    const std::string defaults = padJoined(outputs::DefaultPRSectionHeadings());
    // The same three cases as in the JSON form: nothing stored, a list that can be read, and a
    // value that cannot. An error reading the table has already returned above.
    if (!*value) {
      b += fmt::format("  pr_headings  {}  (the defaults)\n", defaults);
    } else if (std::optional<std::vector<std::string>> list = outputs::PRHeadingsSetting(**value)) {
      b += fmt::format("  pr_headings  {}  (set by you)\n", padJoined(*list));
    } else {
      b += fmt::format("  pr_headings  {}  (the defaults: the stored value is not a list)\n", defaults);
    }
    Put(out, b);
    return 0;
  }
  if (verb == "set") {
    // Stored as a JSON array, not with the | that was typed: "Not acted on|Follow-ups" becomes
    // ["Not acted on","Follow-ups"], the form outputs::PRHeadingsSetting is given when showing.
    Result<std::string> value = json::Encode(headings);
    if (!value) return padFail(err, value.error().text());
    if (Status st = topics::scratchpad::ScratchpadTables(*reg).PutScratchpadSetting(*id, kPadSetting, *value, now); !st) return padFail(err, st.error().text());
    (void)reg->Close();
    // Comes after the write and the close, so whoever wakes on the poke finds the new value. No
    // result is looked at: the setting is already stored, and the command succeeds even if nobody
    // listens.
    poke::Poke(cfg.Socket);
    Put(out, fmt::format("{}: the Scratchpad lists items under these pull-request headings: {}\n", *id,
                         kesh::Join(std::span<const std::string>(headings), " | ")));
    return 0;
  }
  // The result tells whether a value was there to delete. Unsetting twice is not a failure; just
  // the wording differs.
  Result<bool> removed = topics::scratchpad::ScratchpadTables(*reg).DeleteScratchpadSetting(*id, kPadSetting);
  if (!removed) return padFail(err, removed.error().text());
  (void)reg->Close();
  poke::Poke(cfg.Socket);
  Put(out, *id + (*removed ? ": pr_headings is back to the defaults\n" : ": pr_headings was already the defaults\n"));
  return 0;
}

// Sends one request and reads lines until match accepts one or fails. Match answers false to go on
// reading, true once result is filled, and an error to end the exchange with that sentence.
Result<wire::ScratchpadResult> scratchpadRequest(const std::string& socket, const wire::ScratchpadRequest& req,
                                                 Duration bound) {
  std::optional<wire::ScratchpadResult> result;
  auto match = [&](std::string_view line) -> Result<bool> {
    Result<PadReplyHead> head = json::Decode<PadReplyHead>(line);
    // A line that does not decode is passed over like one of another type, so unrelated traffic on
    // the socket does not end the exchange.
    if (!head) return false;
    if (head->type == "error") {
      // Compared with the exact text, before trimming: this is the answer of a Kesh that does not
      // know this kind of request, and its raw words would not tell an owner to update.
      if (head->error == "unknown type scratchpad") {
        return Fail(Code::kFailedPrecondition, "this Kesh keeps no Scratchpad yet — update it; nothing was pinned");
      }
      const std::string text(TrimSpace(head->error));
      return Fail(Code::kFailedPrecondition,
                  (text.empty() ? std::string("Kesh answered with an error and no words") : text) +
                      " — nothing was pinned");
    }
    if (head->type != "scratchpad_result") return false;
    Result<wire::ScratchpadResult> r = json::Decode<wire::ScratchpadResult>(line);
    // Once the type says this is the answer, a failure to decode it is final; reading on would
    // just wait for a second answer.
    if (!r) return Fail(r.error());
    result = std::move(*r);
    return true;
  };
  Status st = SocketRequest(socket, req, bound, match);
  if (!st) {
    // In both cases the request did not get through, so the text can say outright that nothing was
    // pinned.
    if (Is(st.error(), kErrSocketUnavailable) || Is(st.error(), kErrSocketWrite)) {
      return Fail(Code::kUnavailable,
                  "Kesh is not running, so nothing was pinned — the Scratchpad is kept by the Kesh app. Tell your "
                  "owner their words were not pinned, or pin again once Kesh is open.");
    }
    // Here the request went out and the answer is what is missing. The pin may exist, so the
    // sentence must not claim otherwise, and asks for a look first because pinning again could
    // make a double.
    if (Is(st.error(), kErrSocketUnanswered)) {
      return Fail(Code::kDeadlineExceeded,
                  "Kesh did not answer the pin, so it may not have been kept — look for it on the Scratchpad "
                  "before pinning again");
    }
    return Fail(st.error());
  }
  // Relies on SocketRequest succeeding only after match returned true, which it does right after
  // filling result.
  return *result;
}

Result<std::string> pinFromAgent(const std::string& words, const std::string& repository, const std::string& ends,
                                 const selfreport::RuntimeCaller& caller, const config::Config& cfg, Time now,
                                 const std::string& cwd) {
  // Shared ownership lets the snapshot outlive the registry, which is closed at the end of the
  // block, before the wait on the socket. The session and agent pointers below point into it, so
  // st must stay in scope while they are used.
  std::shared_ptr<const registry::State> st;
  {
    std::unique_ptr<registry::Registry> reg = registry::Registry::NewReader(cfg.StateDir);
    st = reg->Model().Snapshot();
    (void)reg->Close();
  }
  const selfreport::Resolution who = selfreport::ResolveSession(*st, "", cwd, {caller});
  // A pin is recorded under a session, so without one it is refused before anything is sent.
  if (who.id.empty()) {
    return Fail(Code::kFailedPrecondition,
                "Kesh could not work out which session this call came from, so the pin would say nobody's word — "
                "nothing was pinned");
  }
  std::string folder = cwd, agent_id, agent_name;
  if (const registry::Session* s = st->FindSession(who.id)) {
    // The session's own folder is preferred to the one the call came from. With a session in
    // /w/app and a call from /w/lib, a pin that names no repository goes to the one at /w/app.
    if (!s->Cwd.empty()) folder = s->Cwd;
    agent_id = s->AgentID;
    if (const registry::Agent* a = st->FindAgent(agent_id)) agent_name = a->Name;
  }
  const std::string typed(TrimSpace(repository));
  Result<std::string> repo = scratchpadRepositoryArg(typed.empty() ? folder : typed);
  if (!repo) return Fail(Code::kInvalidArgument, repo.error().text() + " — nothing was pinned");
  wire::ScratchpadRequest req;
  req.verb = "pin";
  req.repository = *repo;
  req.words = words;
  req.ends = ends;
  req.agent = agent_name.empty() ? "an agent" : agent_name;
  req.agent_id = agent_id;
  req.session = who.id;
  // Goes through the replaceable sender. Its errors already say what became of the pin, so they
  // are returned without added words.
  KESH_ASSIGN_OR_RETURN(wire::ScratchpadResult r, scratchpadSend()(cfg.Socket, req));
  if (!r.ok) {
    const std::string detail(TrimSpace(r.detail));
    return Fail(Code::kFailedPrecondition,
                detail.empty() ? std::string("Kesh refused the pin and said nothing more — nothing was pinned") : detail);
  }
  // From here on the pin has been accepted; what follows only adds to the answer and cannot undo
  // it.
  std::string answer = r.detail;
  if (!who.native.empty()) {
    // A subagent works under its parent's session, so the pin bears the parent agent's name, and
    // the caller is told so. The subagent is named by its type, or by its id if the type is empty.
    if (std::optional<hooks::SubagentClaim> pin = hooks::FreshSubagentPin(cfg.StateDir, who.native, now)) {
      answer += fmt::format(
          " This call came from a subagent ({}), so the pin is recorded as {}'s — the session that launched it.",
          pin->thread_type.empty() ? pin->thread_id : pin->thread_type, agent_name.empty() ? "an agent" : agent_name);
    }
  }
  return answer;
}

int RunScratchpad(const std::vector<std::string>& args) {
  return scratchpadCommand(args, stdout, stderr, config::Load(), Now());
}

}  // namespace kesh::cli
