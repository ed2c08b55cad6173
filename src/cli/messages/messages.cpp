/*
 * Shows this machine's message threads as a list, as one conversation or as JSON, and records that
 * a conversation was read. RunMessages drives it: the topic comes from MessagesSnapshot or is
 * built from the thread files, PickThread turns the argument into a position in that topic, and
 * PrintThread or EmitTopic puts the thread out. Read entries are appended last, straight to the
 * thread files, so a run that stops earlier leaves the unread counts as they were. The print
 * functions only build strings and take the current time as an argument.
 */
#include "cli/messages/messages.h"

#include <unistd.h>

#include <fmt/format.h>

#include <cstdio>

#include "base/json_record.h"
#include "base/strings.h"
#include "config/config.h"
#include "cli/common/daemon_reads.h"
#include "cli/common/termout.h"
#include "cli/common/verb_flags.h"
#include "messaging/directory.h"
#include "messaging/fold.h"
#include "messaging/threads.h"
#include "repos/checkout_resolver.h"
#include "registry/ids.h"
#include "topics/messages/build.h"

namespace kesh::cli {
namespace {

// Compared with std::string sizes, so it counts bytes, indent included; a line with multibyte
// characters breaks before it looks full.
constexpr size_t kWrapWidth = 92;
// Counted from the end of the thread.
constexpr size_t kRecentMessages = 20;

const char kMessagesUsage[] =
    "usage: kesh messages [<agent>]\n"
    "\n"
    "Prints the conversation with an agent: the questions asked, the evidence that each\n"
    "arrived, and what came back. Name the agent by its agent id or by its name; a name that\n"
    "the agents of two repositories carry means the one in the checkout this runs from.\n"
    "\n"
    "  --peek  do not mark the thread read, so its unread count stands\n"
    "  --all   every message, not just the recent ones\n"
    "  --json  print the messages topic in the snapshot envelope (an agent's: its thread alone)\n"
    "  --utc   timestamps in UTC rather than local time\n"
    "\n"
    "With no agent it lists every thread with its id and counts.\n"
    "\n"
    "Threads live at <state>/messages/agents/<agent id>.jsonl on this machine only and are\n"
    "never committed. Retiring a mission archives its thread read-only, its history complete.\n"
    "\n"
    "Message states:\n"
    "  asked       the bytes were written to the session's socket, and nothing more is known:\n"
    "              a runtime answers only when something happens to a message\n"
    "  delivered   a receipt from the recipient's runtime, or the question seen in the\n"
    "              addressee's own transcript\n"
    "  answered    the agent said something after it in its own transcript\n"
    "  unanswered  asked, and old enough that waiting is no longer the explanation; it keeps\n"
    "              its age and stays shown\n";

// A thread with no agent goes by its mission. The list prints this text and PickThread matches
// against it, so what a user reads there can be typed back.
std::string DisplayName(const wire::MessageThread& t) { return t.agent.empty() ? t.mission : t.agent; }

// The agent-id key, else empty.
std::string KeyOf(const wire::MessageThread& t) {
  // An empty result is the sign of a thread without an agent id: the list prints a dash for it,
  // while PrintThread and the refusal in PickThread fall back to the display name.
  return t.agent_id.empty() ? std::string() : messaging::IDKeyOf(t.agent_id);
}

// A time later than now would give a negative gap, so it counts as zero.
std::string Age(Time t, Time now) {
  Duration d = now - t;
  if (d < Duration{0}) d = Duration{0};
  return messaging::HumanGap(d);
}

std::string MessagesStartFolder() {
  char buf[4096];
  // getcwd returns null when the folder is gone or its path does not fit the buffer; the result is
  // then empty.
  return ::getcwd(buf, sizeof buf) != nullptr ? std::string(buf) : std::string();
}

}  // namespace

// Tries the exact id, then the display name without regard to case, then the scope, and stops at
// the first step that leaves one thread. A position of -1 has two meanings: with an empty string
// nothing matched, with text the name was ambiguous.
std::pair<int, std::string> PickThread(const std::vector<wire::MessageThread>& threads,
                                       const std::string& arg,
                                       const std::function<std::string()>& scope) {
  const std::string want(TrimSpace(arg));
  const std::string id = messaging::IDOf(want);
  // An id that no thread carries is no error here; the same word is then tried as a name.
  if (!id.empty()) {
    for (size_t i = 0; i < threads.size(); ++i) {
      if (threads[i].agent_id == id) return {static_cast<int>(i), ""};
    }
  }
  std::vector<size_t> named;
  for (size_t i = 0; i < threads.size(); ++i) {
    if (EqualFold(DisplayName(threads[i]), want)) named.push_back(i);
  }
  if (named.empty()) return {-1, ""};
  if (named.size() == 1) return {static_cast<int>(named[0]), ""};
  // Asked only once two or more threads share the name, so an id or a unique name never costs a
  // repository lookup. An empty function counts as no scope.
  const std::string here = scope ? scope() : std::string();
  if (!here.empty()) {
    std::vector<size_t> kept;
    for (size_t i : named) {
      if (messaging::ScopeInID(threads[i].agent_id) == here) kept.push_back(i);
    }
    // The scope decides only when it leaves exactly one. From acme-site, agt_fenlow@acme-shop
    // drops out and agt_fenlow@acme-site is picked; with none or several left, the refusal lists
    // every thread of that name, not just the kept ones.
    if (kept.size() == 1) return {static_cast<int>(kept[0]), ""};
  }
  std::vector<std::string> keys;
  for (size_t i : named) {
    std::string k = KeyOf(threads[i]);
    keys.push_back(k.empty() ? DisplayName(threads[i]) : k);
  }
  return {-1, fmt::format("{} conversations are with an agent called {}: {}. Name one, or run "
                          "this from its checkout.",
                          named.size(), want, Join(keys, ", "))};
}

// The name is preferred to the id, and a party with neither is ad-hoc. The session is printed in
// every case, the pid only when positive.
std::string Party(const wire::MessageParty& p) {
  std::string s = !p.agent_name.empty() ? p.agent_name : !p.agent.empty() ? p.agent : "ad-hoc";
  s += " · session " + p.session;
  if (p.pid > 0) s += fmt::format(" · pid {}", p.pid);
  return s;
}

// A zero time means none was recorded and prints as a dash. The layout strings are the reference
// date written in the wanted form, not a value. Only UTC output carries a zone mark, the Z.
std::string When(Time t, bool utc) {
  if (IsZero(t)) return "—";
  if (utc) return FormatLayout(t, "2006-01-02 15:04:05") + "Z";
  // The offset is asked for t itself, since a zone with summer time has no single offset.
  return FormatLayout(t, "2006-01-02 15:04:05", LocalOffset(t));
}

// Trailing newlines are dropped so that they add no bare gutter lines, while blank lines inside
// the text stay. Empty text still gives one gutter line, because the loop pushes before it tests
// for the end.
std::string QuoteBlock(std::string_view text) {
  while (!text.empty() && text.back() == '\n') text.remove_suffix(1);
  std::vector<std::string> lines;
  size_t start = 0;
  for (;;) {
    size_t nl = text.find('\n', start);
    // On the last line nl is npos and the length is huge, which substr cuts to what remains. For
    // "one\ntwo" the calls are substr(0, 3) and then substr(4, npos - 4).
    lines.push_back("      │ " + std::string(text.substr(start, nl - start)));
    if (nl == std::string_view::npos) break;
    start = nl + 1;
  }
  return Join(lines, "\n");
}

std::string WrapFrom(std::string_view text, int indent) {
  const std::string pad(static_cast<size_t>(indent), ' ');
  std::vector<std::string> lines;
  std::string line = pad;
  bool has_word = false;
  for (const std::string& w : Fields(text)) {
    // The 1 is the blank between words. With indent 4 and four-letter words, 17 words make 88
    // bytes and an 18th would make 93, so it moves down. Without the has_word test, a word longer
    // than the width would first push a line of padding alone.
    if (has_word && line.size() + 1 + w.size() > kWrapWidth) {
      lines.push_back(line);
      line = pad;
      has_word = false;
    }
    if (has_word) line += ' ';
    line += w;
    has_word = true;
  }
  // Text with no words pushes nothing and returns an empty string, which PrintThread relies on to
  // leave the line out.
  if (has_word) lines.push_back(line);
  return Join(lines, "\n");
}

std::string PrintThreadList(const wire::Messages& m, bool utc, Time now) {
  // Both must be empty: a machine whose only thread file cannot be read still gets its error
  // printed below.
  if (m.threads.empty() && m.unreadable.empty()) {
    return "No conversations yet. `kesh ask <agent> \"…\"` starts one.\n";
  }
  std::string out;
  for (const wire::MessageThread& t : m.threads) {
    const std::string key = KeyOf(t);
    // The widths are minimums, so a longer name pushes its row to the right instead of being cut.
    // The 13 blanks before the title and the last activity are the 12 of the first column plus its
    // separator.
    out += fmt::format("{:<12} {:<40} {:>2} message(s)", DisplayName(t), key.empty() ? "—" : key,
                       t.messages.size());
    if (t.unread > 0) out += fmt::format(" · {} unread", t.unread);
    if (t.unanswered > 0) {
      out += fmt::format(" · {} unanswered", t.unanswered);
      if (t.oldest_unanswered_at) out += " (oldest " + Age(*t.oldest_unanswered_at, now) + ")";
    }
    if (t.archived) out += " · archived";
    out += "\n";
    if (!t.title.empty()) out += "             " + t.title + "\n";
    out += "             last activity " + When(t.last_activity_at, utc) + "\n";
  }
  // Taken from the topic's own counts, not summed from the rows above.
  if (m.counts.unanswered > 0) {
    out += fmt::format(
        "\n{} question(s) have gone unanswered. They keep their age and they stay here.\n",
        m.counts.unanswered);
  }
  for (const wire::MessageThreadError& e : m.unreadable) {
    out += "\n" + (e.agent.empty() ? e.mission : e.agent) + " — " + e.because + "\n";
  }
  return out;
}

// Prints the key, title and archive note, then each question with its refs, state, receipts and
// answer in stored order, and last a note on an incomplete end of the file.
std::string PrintThread(const wire::MessageThread& t, bool utc, bool all, Time now) {
  // Adds the newline only when there is text, so an empty reason leaves no blank line.
  auto wrapped = [](std::string_view text, int indent) {
    std::string w = WrapFrom(text, indent);
    return w.empty() ? w : w + "\n";
  };
  const std::string key = KeyOf(t);
  std::string out = key.empty() ? DisplayName(t) : key;
  if (!t.title.empty()) out += " · " + t.title;
  out += "\n";
  if (t.archived) out += "ARCHIVED\n" + wrapped(t.archived_because, 4);
  out += "\n";
  size_t first = 0;
  if (!all && t.messages.size() > kRecentMessages) {
    // The index of the first message shown is also the number hidden: 25 messages give 5, so
    // positions 5 to 24 are printed.
    first = t.messages.size() - kRecentMessages;
    out += fmt::format("… {} earlier message(s); --all shows them\n\n", first);
  }
  for (size_t i = first; i < t.messages.size(); ++i) {
    const wire::Message& m = t.messages[i];
    out += When(m.at, utc) + "  YOU → " + Party(m.to) + "\n";
    out += QuoteBlock(m.text) + "\n";
    for (const wire::MessageRef& r : m.refs) {
      out += r.origin.empty() ? fmt::format("      {} {}\n", r.kind, r.path)
                              : fmt::format("      {} {} (frozen from {})\n", r.kind, r.path, r.origin);
    }
    std::string state = m.state;
    if (!m.evidence.empty()) state += " (" + m.evidence + ")";
    out += fmt::format("      {} · {} · {} ago\n", state, m.channel, Age(m.at, now));
    out += wrapped(m.state_because, 6);
    for (const wire::MessageReceipt& r : m.receipts) {
      out += fmt::format("      receipt {} · {}", r.state, r.source);
      if (!r.drop_reason.empty()) out += " (" + r.drop_reason + ")";
      out += "\n";
      // A receipt that was not understood is shown raw, so its content is not lost to the reader.
      if (!r.understood && !r.raw.empty()) {
        out += "        Kesh did not recognise this receipt; the line, verbatim:\n";
        out += "        " + r.raw + "\n";
      }
    }
    if (m.answer) {
      const wire::MessageAnswer& a = *m.answer;
      // The first column holds a star for an unread answer and a blank for a read one, which keeps
      // the times aligned.
      out += "\n" + std::string(m.read ? " " : "*") + " " + When(a.at, utc) + "  " + Party(a.by) +
             " →\n";
      out += QuoteBlock(a.text) + "\n";
      if (a.truncated) {
        out += fmt::format(
            "      … {} bytes in all; the whole turn is at `kesh transcript {} --from {}`\n",
            a.full_bytes, a.by.session, a.seq);
      }
    }
    out += "\n";
  }
  if (t.partial) {
    out += fmt::format("NOTE  {} bytes at the end of this thread file are not a complete record\n",
                       t.partial->bytes);
    out += wrapped(t.partial->detail, 6);
  }
  return out;
}

// A failed read and a topic that does not decode both end as nullopt, so RunMessages treats them
// alike and turns to the thread files.
std::optional<wire::Messages> MessagesSnapshot(const std::string& socket) {
  TopicRead r = TopicFromDaemon(socket, "messages", 10 * kSecond);
  if (r.value.empty()) return std::nullopt;
  Result<wire::Messages> m = json::Decode<wire::Messages>(r.value);
  if (!m) return std::nullopt;
  return std::move(*m);
}

// The fields are pointers because parsing happens after this returns; RunMessages reads through
// them only once Parse has succeeded.
MessagesFlags DefineMessagesFlags(FlagSet& fs) {
  MessagesFlags f;
  f.peek = fs.Bool("peek", false, "do not mark the thread read");
  f.all = fs.Bool("all", false, "every message, not just the recent ones");
  f.as_json = fs.Bool("json", false, "print the topic as JSON");
  f.utc = fs.Bool("utc", false, "timestamps in UTC");
  return f;
}

// Returns 2 for a bad command line, and 1 when no topic can be had or the name picks no thread. A
// read mark that fails leaves a note on stderr but still returns 0, since the conversation itself
// was printed.
int RunMessages(const std::vector<std::string>& args) {
  VerbFlagOutput sink;
  FlagSet fs("messages", sink.stream());
  const MessagesFlags f = DefineMessagesFlags(fs);
  if (!sink.Parse(fs, args, kMessagesUsage, "messages")) return 2;
  // Only the first word counts, and one made of blanks becomes empty and gets the list.
  const std::string agent = fs.Args().empty() ? "" : std::string(TrimSpace(fs.Args()[0]));
  if (StopAfterParse()) return 0;

  const config::Config cfg = config::Load();
  std::optional<wire::Messages> topic = MessagesSnapshot(cfg.Socket);
  // The cache lives for this one build. With no state folder there is nothing to build from, and
  // the run ends with the message below.
  if (!topic && !cfg.StateDir.empty()) {
    topics::messages::ThreadCache cache;
    topic = topics::messages::MessagesLocked(cache, cfg.StateDir, Now()).topic;
  }
  if (!topic) {
    Put(stderr, "Kesh cannot read this machine's message threads.\n");
    return 1;
  }
  const Time now = Now();
  if (agent.empty()) {
    if (*f.as_json) return EmitTopic(wire::Messages::kTopic, *topic);
    Put(stdout, PrintThreadList(*topic, *f.utc, now));
    return 0;
  }

  auto [at, refusal] = PickThread(topic->threads, agent, [] {
    std::optional<outputs::RepoRef> ref = outputs::ResolveWorkingRepository(MessagesStartFolder());
    return ref ? registry::AgentScope(&*ref) : std::string();
  });
  // Must come before the test of the position, which is -1 for an ambiguous name too and would
  // report it as no conversation.
  if (!refusal.empty()) {
    Put(stderr, refusal + "\n");
    return 1;
  }
  if (at < 0) {
    std::string text = "no conversation with " + agent +
                       " — nothing has been asked of the agents working it. `kesh ask <agent> "
                       "\"…\"` starts one.\n";
    // Tells apart an agent never asked and one whose thread could not be read; the first matching
    // error is enough.
    for (const wire::MessageThreadError& e : topic->unreadable) {
      if (EqualFold(e.agent, agent) || EqualFold(e.mission, agent)) {
        text += "  " + e.because + "\n";
        break;
      }
    }
    Put(stderr, text);
    return 1;
  }
  const wire::MessageThread& t = topic->threads[static_cast<size_t>(at)];
  if (*f.as_json) {
    // The one shape of the verb: the topic, cut to the agent's thread.
    wire::Messages one = *topic;
    one.threads = {t};
    // A failed write returns before the marks, so a thread that was not delivered stays unread.
    if (int rc = EmitTopic(wire::Messages::kTopic, one); rc != 0) return rc;
  } else {
    Put(stdout, PrintThread(t, *f.utc, *f.all, now));
  }
  // JSON output marks the thread as well; only --peek holds the marks back.
  if (*f.peek) return 0;

  const messaging::Threads store = messaging::NewThreads(cfg.StateDir);
  auto mark = [&](const wire::MessageThread& th) {
    messaging::Entry e;
    e.kind = "read";
    e.agent_id = th.agent_id;
    e.agent = th.agent;
    e.mission = th.mission;
    e.at = now;
    return store.Append(std::move(e));
  };
  // Marking only when something is unread keeps repeated looks from growing the file.
  if (t.unread > 0) {
    if (Status s = mark(t); !s) {
      Put(stderr, fmt::format("\nnote: could not mark this thread read ({}) — kesh messages "
                              "will keep counting {} unread.\n",
                              s.error().text(), t.unread));
    }
  }
  // Runs even when the chosen thread has nothing unread, and each failure is noted on its own, so
  // one bad file does not keep the others from being marked.
  for (size_t i : messaging::EarlierThreads(topic->threads, t.agent_id)) {
    const wire::MessageThread& older = topic->threads[i];
    if (older.unread <= 0) continue;
    if (Status s = mark(older); !s) {
      Put(stderr, fmt::format("\nnote: could not mark the earlier conversation with {} "
                              "read ({}) — kesh messages will keep counting {} unread.\n",
                              older.agent, s.error().text(), older.unread));
    }
  }
  return 0;
}

}  // namespace kesh::cli
