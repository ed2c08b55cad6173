#include "cli/daemon/hook.h"

#include <csignal>
#include <exception>

#include "base/flags.h"
#include "base/json_record.h"
#include "base/path.h"
#include "base/strconv.h"
#include "base/strings.h"
#include "config/config.h"
#include "hooks/claims.h"
#include "hooks/event.h"
#include "hooks/reminders.h"
#include "hooks/spool.h"
#include "hooks/told.h"
#include "cli/common/verb_flags.h"
#include "messaging/credentials.h"
#include "poke/poke.h"

namespace kesh::cli {
namespace {

struct HookSpecificOutput {
  std::string hookEventName;
  std::string additionalContext;
};
KESH_JSON_RECORD(HookSpecificOutput, KESH_F(hookEventName, "hookEventName"),
                 KESH_F(additionalContext, "additionalContext"));

struct HookAnswer {
  HookSpecificOutput hookSpecificOutput;
};
KESH_JSON_RECORD(HookAnswer, KESH_F(hookSpecificOutput, "hookSpecificOutput"));

void Print(std::FILE* f, std::string_view s) {
  if (f == nullptr) return;
  std::fwrite(s.data(), 1, s.size(), f);
  std::fflush(f);
}

std::string BindWords(const hooks::Event& ev) {
  if (!ev.bind) return std::string(hooks::kRuleAdhoc);
  return ev.bind->Name.empty() ? ev.bind->Rule : ev.bind->Rule + ":" + ev.bind->Name;
}

int Hook(const std::vector<std::string>& args, const HookDeps& deps) {
  if (args.empty()) {
    Print(deps.err, "kesh hook: an event name is required\n");
    return 0;
  }
  const std::optional<std::string_view> fired = hooks::CanonicalName(args[0]);
  if (!fired) {
    if (hooks::UnrecordedRuntimeEvent(args[0])) {
      // Taken off the pipe so the runtime's write never meets a closed end.
      (void)hooks::ReadPayload(deps.stdin_fd);
      return 0;
    }
    Print(deps.err, "kesh hook: unknown event " + Quote(args[0]) + "\n");
    return 0;
  }
  // Everything is done for the event it is taken as; only the answer names
  // the event the runtime fired, which it checks.
  const std::string_view event = hooks::TakenAs(*fired);
  FlagSet flags("hook", deps.err);
  std::string* runtime = flags.String("runtime", "", "claude_code | codex");
  bool* verbose =
      flags.Bool("verbose", false, "report what was spooled, on stderr (for testing the install)");
  if (!flags.Parse({args.begin() + 1, args.end()})) return 0;
  if (runtime->empty()) *runtime = "claude_code";
  if (StopAfterParse()) return 0;
  // Before reading anything, so a disabled hook costs nothing.
  if (auto off = deps.env("KESH_HOOK_DISABLE"); off && !off->empty()) return 0;

  Result<hooks::Payload> payload = hooks::ReadPayload(deps.stdin_fd);
  if (!payload) {
    if (*verbose) Print(deps.err, "kesh hook: unreadable payload: " + payload.error().text() + "\n");
    return 0;
  }
  const config::Paths paths = config::LoadPaths(deps.env);
  const std::string& state = paths.StateDir;
  const Time now = deps.now();

  hooks::NoteSubagentClaim(state, event, *payload, now);
  hooks::ClearLeftoverNotes(state, event, *payload);

  const std::string creds_dir = state.empty() ? "" : path::Join(state, "messaging-creds");
  if (event == hooks::kSessionEnd) {
    if (deps.drop_credentials) deps.drop_credentials(creds_dir, payload->session_id);
  } else if (deps.capture_credentials) {
    deps.capture_credentials({creds_dir, std::string(event), payload->session_id, *runtime,
                              payload->cwd, now});
  }

  hooks::BuildContext build;
  build.env = deps.env;
  const hooks::Event ev = hooks::Build(event, *runtime, *payload, now, build);
  hooks::Spool spool(path::Join(state, hooks::kSpoolName));
  if (Status st = spool.Append(ev); !st) {
    // No poke and no reminder: a reminder is never spent on an event that
    // did not reach the spool. A link or other thing planted at the spool's
    // path loses every event until someone looks, so that is said always.
    if (std::string planted = spool.Planted(); !planted.empty()) {
      Print(deps.err, "kesh hook: could not spool: " + planted + "\n");
    } else if (*verbose) {
      Print(deps.err, "kesh hook: could not spool: " + st.error().text() + "\n");
    }
    return 0;
  }
  poke::Poke(paths.Socket);

  std::string text = hooks::SpeakReminders(state, event, *payload);
  if (*runtime == "codex") {
    std::string told = hooks::SpeakToldNotes(state, event, *payload, now);
    if (!told.empty()) text = std::string(TrimSpace(text + "\n\n" + told));
  }
  if (!text.empty()) Print(deps.out, HookContextJSON(*fired, text));
  if (*verbose)
    Print(deps.err, "kesh hook: " + *runtime + " " + std::string(event) +
                        " session=" + payload->session_id + " bind=" + BindWords(ev) +
                        " pid=" + Itoa(ev.pid) + "\n");
  return 0;
}

}  // namespace

std::string HookContextJSON(std::string_view event, std::string_view text) {
  HookAnswer answer{{std::string(event), std::string(text)}};
  Result<std::string> line = json::Encode(answer, json::Options::NoHtmlEscape());
  return line ? *line + "\n" : "";
}

int RunHookWith(const std::vector<std::string>& args, const HookDeps& deps) {
  // Whatever goes wrong, the session must not see a failed hook.
  try {
    return Hook(args, deps);
  } catch (const std::exception& e) {
    Print(deps.err, std::string("kesh hook: internal error: ") + e.what() + "\n");
  } catch (...) {
    Print(deps.err, "kesh hook: internal error\n");
  }
  return 0;
}

int RunHook(const std::vector<std::string>& args) {
  // A runtime that stopped reading our answer must not kill us with SIGPIPE.
  std::signal(SIGPIPE, SIG_IGN);
  HookDeps deps;
  deps.capture_credentials = [](const CredentialsCall& c) {
    messaging::Store{c.dir}.Capture(c.event, c.session_id, c.runtime, c.cwd, c.at);
  };
  deps.drop_credentials = [](const std::string& dir, const std::string& session_id) {
    messaging::Store{dir}.Drop(session_id);
  };
  return RunHookWith(args, deps);
}

}  // namespace kesh::cli
