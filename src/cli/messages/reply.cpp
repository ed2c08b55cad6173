/*
 * Turns the command line of a reply into one call of selfreport::Reply and prints its outcome.
 * RunReply only sorts words into id and text; whether the id is known and the answer acceptable is
 * decided by that call, whose code becomes the exit status.
 */
#include "cli/messages/reply.h"

#include "base/path.h"
#include "base/strconv.h"
#include "config/config.h"
#include "cli/common/termout.h"
#include "cli/common/verb_flags.h"
#include "selfreport/reply.h"

namespace kesh::cli {
namespace {

}  // namespace

void ReplyUsage(std::FILE* out) {
  Put(out,
      "usage: kesh reply <message-id> \"<your answer>\"\n"
      "\n"
      "  Answers a question your owner sent you through Kesh. The id is the one in the\n"
      "  message's first line (kesh-msg:<id>). Kesh can see that you carried on talking after\n"
      "  the question arrived, but it cannot tell which of that was the answer and will not\n"
      "  guess: until you run this, your owner gets a link into the transcript instead of\n"
      "  your answer. Answer in your own words, to your owner; reply again to correct or add\n"
      "  to it — nothing is overwritten.\n");
}

int RunReply(const std::vector<std::string>& args) {
  if (args.empty() || args[0] == "-h" || args[0] == "help" || args[0] == "-help" ||
      args[0] == "--help") {
    ReplyUsage(stdout);
    return 0;
  }
  // Optional, so that a value given as empty still counts as given and a further word is refused.
  std::optional<std::string> id, text;
  for (size_t i = 0; i < args.size(); ++i) {
    const std::string& a = args[i];
    if (a == "--text") {
      if (i + 1 == args.size()) {
        Put(stderr, UsageRefusal("kesh reply", "flag needs an argument: --text"));
        return 2;
      }
      // The increment skips the value, so an answer starting with a dash can be passed this way. A
      // later --text replaces an earlier text.
      text = args[++i];
    } else if (a.starts_with("--text=")) {
      // 7 is the length of "--text=".
      text = a.substr(7);
    } else if (a.starts_with("-")) {
      Put(stderr, UnknownFlagRefusal("kesh reply", a));
      return 2;
    } else if (!id) {
      // The first bare word is the id, wherever --text stands.
      id = a;
    } else if (!text) {
      text = a;
    } else {
      Put(stderr,
          "kesh reply: too many arguments — put your answer in ONE quoted string, so the words "
          "your owner reads are the words you wrote\n");
      return 2;
    }
  }
  if (StopAfterParse()) return 0;
  const config::Config cfg = config::Load();
  selfreport::ReplyEnv env;
  env.state_dir = cfg.StateDir;
  env.codex_sessions = cfg.CodexSessions;
  env.cwd = path::Getwd().value_or("");
  const selfreport::ReplyOutcome r =
      selfreport::Reply(env, {nullptr, id.value_or(""), text.value_or(""), ""});
  if (r.code != 0) {
    Put(stderr, "kesh reply: " + r.text + "\n");
    return r.code;
  }
  Put(stdout, r.text + "\n");
  return 0;
}

}  // namespace kesh::cli
