/*
 * Turns one announcement of a piece of work into a stored record. Announce checks the ref, works
 * out which session and agent are speaking, replaces a bare pull-request number by a URL or has
 * the session asked for one, reads a plan block from a page, and writes the record in one store
 * update under an id made from the resolved ref. The session's binding to an agent and the poke
 * come after that write, so a refusal or a failed update leads to neither.
 */
#include "selfreport/announce.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstdio>

#include "base/path.h"
#include "base/scope_exit.h"
#include "config/config.h"
#include "base/strings.h"
#include "base/utf8.h"
#include "gitenv/gitenv.h"
#include "gitenv/run.h"
#include "hooks/claims.h"
#include "messaging/automated.h"
#include "forge/pr_address.h"
#include "forge/pr_records.h"
#include "outputs/state/references.h"
#include "outputs/state/shelves.h"
#include "outputs/state/state_ops.h"
#include "outputs/horizon.h"
#include "outputs/store.h"
#include "outputs/titles.h"
#include "poke/poke.h"
#include "registry/bind.h"
#include "registry/ids.h"
#include "registry/model.h"
#include "registry/store.h"
#include "runplan/block.h"
#include "selfreport/notes.h"
#include "selfreport/resolve.h"

namespace kesh::selfreport {

namespace {

std::unexpected<Error> Refusal(std::string sentence) { return Fail(MakeRefusal(std::move(sentence))); }

// A ref is a path or a URL; anything longer, or holding a control byte
// (which would reach the owner's terminal as it came), is no ref.
constexpr size_t kMaxRef = 4096;

Status CheckRef(std::string_view ref) {
  if (ref.size() > kMaxRef) {
    return Refusal("Kesh refused the announcement: the ref is " + std::to_string(ref.size()) +
                   " bytes long, and a ref is a path or a URL of at most " +
                   std::to_string(kMaxRef) + " bytes. Nothing was recorded.");
  }
  for (size_t i = 0; i < ref.size(); ++i) {
    // Without the cast, where char is signed, a UTF-8 byte such as 0xc3 would be negative, fall
    // below 0x20 and get a non-ASCII path refused. A tab at the start is reported as 0x09 at byte
    // 0.
    const auto c = static_cast<unsigned char>(ref[i]);
    if (c < 0x20 || c == 0x7f) {
      char hex[8];
      std::snprintf(hex, sizeof hex, "0x%02x", c);
      return Refusal("Kesh refused the announcement: the ref holds the control character " +
                     std::string(hex) + " at byte " + std::to_string(i) +
                     ", and a ref is a path or a URL. Nothing was recorded.");
    }
  }
  return {};
}

std::string CollapseSpace(std::string_view s) {
  std::string out;
  for (std::string_view f : Fields(s)) {
    if (!out.empty()) out += ' ';
    out += f;
  }
  return out;
}

}  // namespace

AnnounceEnv AnnounceEnvOf(const config::Config& cfg) {
  AnnounceEnv env;
  env.state_dir = cfg.StateDir;
  env.socket = cfg.Socket;
  env.codex_sessions = cfg.CodexSessions;
  // A working directory that cannot be read becomes an empty string, which Branch and the refusal
  // text in Announce both test for.
  env.cwd = path::Getwd().value_or("");
  return env;
}

// Announce compares Kind with the exact strings returned here, so a user's word has to be mapped
// first: " PR " becomes "pull_request". An unknown word gives nullopt, leaving the caller to
// reject it.
std::optional<std::string> AnnounceKind(std::string_view word) {
  const std::string w = ToLower(TrimSpace(word));
  if (w == "document" || w == "doc") return "document";
  if (w == "report") return "report";
  if (w == "pr" || w == "pull-request" || w == "pull_request") return "pull_request";
  if (w == "commit") return "commit";
  if (w == "file") return "file";
  return std::nullopt;
}

// Empty when there is no branch to name: no folder, no repository, or a detached HEAD, where
// symbolic-ref has no answer and -q keeps it quiet.
std::string Branch(const std::string& folder) {
  if (folder.empty()) return "";
  gitenv::Command c;
  c.argv = gitenv::CheckoutArgv(folder, {"symbolic-ref", "--short", "-q", "HEAD"});
  c.env = gitenv::CheckoutEnv();
  auto out = gitenv::RunLocal(c);
  return out ? std::string(TrimSpace(out->out)) : "";
}

// The read flag tells two empty results apart for CarryPageBlock: read with no block means the
// page holds no plan, while not read means nothing is known and an earlier plan stays.
PageBlockRead ReadPageBlock(const std::string& path) {
  PageBlockRead out;
  struct stat before{};
  if (!HasPrefix(path, "/") || ::stat(path.c_str(), &before) != 0 || !S_ISREG(before.st_mode)) {
    return out;
  }
  // The path can change after the stat. O_NONBLOCK keeps the open from hanging on a FIFO put there
  // meanwhile, and the fstat checks the file that was really opened.
  const int fd = ::open(path.c_str(), O_RDONLY | O_NONBLOCK | O_CLOEXEC);
  if (fd < 0) return out;
  ScopeExit close_fd([&] { ::close(fd); });
  struct stat after{};
  if (::fstat(fd, &after) != 0 || !S_ISREG(after.st_mode)) return out;
  std::string page;
  // One byte more than the limit is asked for, so a page of exactly kPageReadMax bytes is not
  // mistaken for a longer one. The extra byte is dropped before parsing.
  page.resize(kPageReadMax + 1);
  size_t got = 0;
  while (got < page.size()) {
    const ssize_t n = ::read(fd, page.data() + got, page.size() - got);
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) return out;
    if (n == 0) break;
    got += static_cast<size_t>(n);
  }
  page.resize(got);
  const bool capped = got > kPageReadMax;
  if (capped) page.resize(kPageReadMax);
  const runplan::PageBlock b = runplan::BlockAtLineStart(page);
  if (!b.found) {
    // A block could begin beyond the part that was read, so its absence is certain only when the
    // whole page fitted.
    out.read = !capped;
    return out;
  }
  const runplan::CutBlock cut = runplan::CutPageBlock(b.text);
  out.block = std::string(cut.text);
  out.read = true;
  std::string_view last = TrimSpace(b.text);
  if (size_t nl = last.rfind('\n'); nl != std::string_view::npos) last = last.substr(nl + 1);
  // In a capped page, a block whose last line is not the closing tag ran into the read limit, so
  // it counts as cut even when CutPageBlock shortened nothing.
  out.cut = cut.cut || (capped && !HasPrefix(TrimSpace(last), "</kesh-plan>"));
  return out;
}

// PlanFirstAt survives edits of the plan, while PlanBlockAt moves only when the text or the cut
// flag changes. Announced at 10:00 and again unchanged at 11:00, both stay 10:00; with a changed
// block at 12:00, PlanBlockAt becomes 12:00 and PlanFirstAt stays 10:00. A page read without a
// block clears both, so a plan added later starts afresh.
void CarryPageBlock(outputs::Announced& rec, const outputs::Announced* prev,
                    const PageBlockRead& page) {
  if (page.read && !page.block.empty()) {
    rec.PlanBlock = page.block;
    rec.PlanBlockAt = rec.At;
    rec.PlanFirstAt = rec.At;
    rec.PlanBlockCut = page.cut;
    if (prev != nullptr && !IsZero(prev->PlanFirstAt)) rec.PlanFirstAt = prev->PlanFirstAt;
    if (prev != nullptr && prev->PlanBlock == page.block && prev->PlanBlockCut == page.cut) {
      rec.PlanBlockAt = prev->PlanBlockAt;
    }
  } else if (page.read) {
    rec.PlanBlock.clear();
    rec.PlanBlockAt = Time{};
    rec.PlanFirstAt = Time{};
    rec.PlanBlockCut = false;
  } else if (prev != nullptr) {
    rec.PlanBlock = prev->PlanBlock;
    rec.PlanBlockAt = prev->PlanBlockAt;
    rec.PlanFirstAt = prev->PlanFirstAt;
    rec.PlanBlockCut = prev->PlanBlockCut;
    // The kept plan came with the earlier announcement, so the flag saying whether a helper
    // brought it goes along, replacing the one Announce set. HelperCall and HelperKey still
    // describe the present call.
    rec.ByHelper = prev->ByHelper;
  }
}

// Says nothing when the page was not read in this call, even if rec carries a plan from an earlier
// one.
std::string PagePlanNote(const outputs::Announced& rec, bool read) {
  if (!read || rec.PlanBlock.empty()) return "";
  std::string note;
  auto plan = runplan::ParsePageBlock(rec.PlanBlock, rec.PlanBlockCut);
  if (plan) {
    note = "Kesh read a plan of " + std::to_string(plan->Parts.size()) + " parts from this page";
  } else {
    std::string why = plan.error().text();
    // 15 is the length of that prefix, dropped because the note already says the block could not
    // be read.
    if (HasPrefix(why, "plan not read: ")) why = why.substr(15);
    note = "the plan block in this page could not be read: " + why;
  }
  if (rec.ByHelper) note += " — a helper announced it, so it is not the plan of the session's own run";
  return note + ".";
}

// One reason serves all the conflicts: two refs with the reason "same API" give two entries with
// that text. With no conflicts the result is nullopt, so the record claims no check at all.
std::optional<outputs::DecisionCheck> DeclaredCheck(const AnnounceArgs& a, const std::string& agent) {
  if (a.Conflicts.empty()) return std::nullopt;
  outputs::DecisionCheck c;
  c.state = "conflicts";
  c.by = agent;
  for (const std::string& with : a.Conflicts) {
    c.conflicts.push_back({with, FirstNonEmptyStr({a.ConflictWhy, "the announcer did not say why"})});
  }
  return c;
}

// Over "mcp" the process may run elsewhere than the session. The session's folder is taken only
// when the ref resolves to nothing from process_cwd: with the process in /srv, the session in
// /work and the ref docs/a.md, /work is used unless /srv/docs/a.md is there.
std::string AnnouncerCwd(const registry::State& st, const std::string& session,
                         const std::string& process_cwd, const std::string& ref,
                         const std::string& source) {
  if (source != "mcp") return process_cwd;
  const registry::Session* s = st.FindSession(session);
  if (s == nullptr || TrimSpace(s->Cwd).empty()) return process_cwd;
  if (s->Cwd != process_cwd && outputs::ResolveOnDisk(process_cwd, ref).empty()) return s->Cwd;
  return process_cwd;
}

// A true asked field means the session was asked now or before, and Announce then stores the bare
// number; false makes Announce refuse. The key joins session and number, so s1 and 12 give
// "s1|12".
Asked AskForPRURL(const std::string& state_dir, outputs::Store& store, const AskContext& q) {
  const std::string key = q.session + "|" + q.number;
  std::shared_ptr<const outputs::State> snap = store.Snapshot();
  if (snap->PRAsked && snap->PRAsked->contains(key)) {
    return {true, "Kesh has already asked this session for the URL of " + q.number +
                      " and is not asking again. Re-announce with the full URL when you have it."};
  }
  const std::string msg =
      "You announced a pull request as `" + q.number + "`, from " + q.folder + ".\n\n" +
      "A number is not a location: it is the same `" + q.number + "` in every repository " +
      "on this machine, so your owner's review queue has a row nobody can open, and " +
      "the forge cannot be asked whether it is still open. Kesh tried to resolve it " +
      "from that directory's `origin` remote and could not.\n\n" +
      "Re-announce it with the full URL:\n\n" +
      "    kesh announce pr https://<forge>/<owner>/<repo>/pull/" + q.number + "\n\n" +
      "Kesh will fold the two records into one. Nothing else about your work is affected.";
  messaging::AutomatedQuery aq{q.native, q.session, q.runtime, q.pid, q.ended, msg};
  const messaging::AutomatedResult sent = messaging::SendAutomated()(state_dir, aq, Now());
  // Returning before the update leaves no mark, so a failed send does not use up the one question
  // and the next announcement tries again.
  if (!sent.Sent) return {false, "Kesh could not ask this session for it either: " + sent.Why + "."};
  (void)store.Update([&](outputs::State& s) {
    if (!s.PRAsked) s.PRAsked.emplace();
    (*s.PRAsked)[key] = Now();
    s.Mark("pr_asked", key);
  });
  return {true, "Kesh has asked this session, over its own messaging channel, for the full URL of " +
                    q.number + ". Re-announce it with `kesh announce pr <url>` and the two records " +
                    "become one."};
}

Result<Announcement> Announce(const AnnounceEnv& env, const AnnounceArgs& a) {
  // Checked before the registry or the store is opened, which is what makes the refusal's "Nothing
  // was recorded" true.
  KESH_TRY(CheckRef(a.Ref));
  auto reg = registry::Registry::New(env.state_dir);
  reg->SetScopeOf(FolderScope);
  ScopeExit close_reg([&] { (void)reg->Close(); });
  // The pointers known and credited come from this snapshot, so it has to be held until the last
  // use of them. It does not show the binding made further down, which is why a second snapshot is
  // taken there.
  const std::shared_ptr<const registry::State> st = reg->Model().Snapshot();
  Callers callers;
  if (a.caller != nullptr) callers.push_back(*a.caller);
  const Resolution r = ResolveSession(*st, a.Session, env.cwd, callers, env.env);
  const std::string folder = AnnouncerCwd(*st, r.id, env.cwd, a.Ref, a.Source);
  const registry::Session* known = st->FindSession(r.id);
  const Time now = Now();

  std::optional<hooks::SubagentClaim> claim;
  if (!r.native.empty() || Transport(a.caller)) {
    claim = CallerNote(env.state_dir, env.codex_sessions, st.get(), r.id, r.native, a.caller,
                       "announce", now);
    // This lookup goes by native session alone and cannot tell one call of the session from
    // another. It is therefore a last resort, for a caller that neither is a transport nor names
    // its call.
    if (!claim && !Transport(a.caller) && !NamesCall(a.caller)) {
      claim = hooks::FreshSubagentClaim(env.state_dir, r.native, now);
    }
  }
  // A claim made for another tool can still be reported with the announcement below, but it
  // neither credits an agent nor marks the record as a helper's.
  const bool helper = claim && claim->tool == "announce";
  std::string agent(TrimSpace(a.Agent));
  const registry::Agent* credited = helper ? CreditedAgent(st.get(), known, claim) : nullptr;
  // The name given in the arguments wins, then the credited agent's, then KESH_AGENT. The variable
  // is not consulted for a transport caller.
  if (credited != nullptr && agent.empty()) agent = credited->Name;
  if (agent.empty() && !Transport(a.caller)) {
    if (auto v = env.env("KESH_AGENT")) agent = std::string(TrimSpace(*v));
  }

  auto opened = outputs::Store::Open(env.state_dir, {outputs::Shelves({"announced", "reviewed",
                                                                       "verdicts", "pr_asked"})});
  if (!opened) return Fail(opened.error());
  std::unique_ptr<outputs::Store> store = std::move(*opened);
  ScopeExit close_store([&] { (void)store->Close(); });

  std::string ref = a.Ref;
  std::string asked_note;
  if (a.Kind == "pull_request") {
    if (const std::string number = outputs::BarePRNumber(ref); !number.empty()) {
      // From here ref stands in for a.Ref, so a number that resolves gets the same id as its URL
      // announced in full from the same folder.
      if (std::string url = outputs::PRURLFor(folder, ref); !url.empty()) {
        ref = url;
      } else {
        AskContext q{number, folder, r.id, r.native, r.runtime};
        if (known != nullptr) {
          q.pid = known->PID;
          q.ended = known->RuntimeReportedEnd();
        }
        const Asked asked = AskForPRURL(env.state_dir, *store, q);
        if (!asked.asked) {
          return Refusal(
              "a pull request has to be announced by its URL, and Kesh could not turn " + number +
              " into one: " +
              (folder.empty() ? std::string("this process has no working directory to read a "
                                            "remote from")
                              : "the repository at " + folder + " has no " +
                                    std::string(outputs::GitHubHost) + " `origin` remote") +
              ". A bare number names no place your owner " +
              "can open, and it is the same number in every repository on this machine. " +
              "Announce again with the full URL — https://<forge>/<owner>/<repo>/pull/" + number +
              " — and the row will carry a working link. " + asked.sentence);
        }
        asked_note = asked.sentence;
      }
    }
  }

  outputs::Announced rec;
  const std::string resolved = outputs::ResolveRef(folder, ref);
  // The id depends on the resolved ref, not on the text as typed, which rec.Ref keeps. Changing
  // how refs are resolved would thus detach new announcements from records already stored.
  rec.ID = outputs::ID(resolved);
  rec.Kind = a.Kind;
  rec.Ref = ref;
  rec.Title = a.Title;
  const outputs::CappedSummary summary = outputs::CapSummary(a.Summary);
  rec.Summary = summary.text;
  rec.SummaryCut = summary.cut;
  rec.What = CollapseSpace(a.What);
  // "uncommitted" sets a kind without a value, any other text is taken as a commit, and a blank
  // version leaves both fields unset.
  if (const std::string v(TrimSpace(a.Version)); v == "uncommitted") {
    rec.VersionKind = "uncommitted";
  } else if (!v.empty()) {
    rec.VersionKind = "commit";
    rec.VersionValue = v;
  }
  rec.Agent = agent;
  if (credited != nullptr) rec.CreditedAgent = credited->ID;
  rec.Session = r.id;
  rec.NativeSession = r.native;
  rec.Runtime = r.runtime;
  rec.SessionSource = r.how;
  rec.Cwd = folder;
  rec.Branch = Branch(folder);
  rec.At = now;
  rec.Source = a.Source;
  rec.Audience = std::string(TrimSpace(a.For));
  rec.Supersedes = std::string(TrimSpace(a.Supersedes));
  rec.Check = DeclaredCheck(a, agent);
  rec.AskedNote = asked_note;
  if (helper) {
    rec.ByHelper = true;
    rec.HelperCall = true;
    rec.HelperKey = claim->Key();
  }

  PageBlockRead page;
  // Read ahead of the update, so no page is read while the store's state is being changed. For
  // other kinds page stays untouched, and CarryPageBlock keeps whatever the earlier record had.
  if (a.Kind == "document" || a.Kind == "report") page = ReadPageBlock(outputs::Abs(folder, ref));

  Status stored = store->Update([&](outputs::State& s) {
    for (const char* shelf : {"announced", "reviewed", "verdicts"}) s.Mark(shelf, rec.ID);
    const outputs::Announced* prev = nullptr;
    if (s.Announced) {
      if (auto it = s.Announced->find(rec.ID); it != s.Announced->end()) prev = it->second.get();
    }
    // This has to come before the assignment below: prev is a plain pointer to the record held in
    // the map, and replacing that entry may free it. It also fills rec by reference, so the plan
    // fields are there for PagePlanNote afterwards.
    CarryPageBlock(rec, prev, page);
    if (!s.Announced) s.Announced.emplace();
    (*s.Announced)[rec.ID] = std::make_shared<const outputs::Announced>(rec);
    for (const std::string& id : outputs::FoldBareNumberInto(s, rec)) s.Mark("announced", id);
  });
  if (!stored) return Fail(stored.error());
  // The store holds a copy made inside the update, so PlanNote here and SubagentClaim below reach
  // only the returned announcement.
  rec.PlanNote = PagePlanNote(rec, page.read);

  Announcement out;
  // A credited helper is only reported. The session is not bound to its agent, since that would
  // give the whole session the helper's name.
  if (credited != nullptr && claim) {
    rec.SubagentClaim = claim->Who();
  } else if (!agent.empty() && !r.native.empty() && !r.runtime.empty()) {
    // The claim is named only if the session had no agent before this call, as seen in the first
    // snapshot.
    if ((known == nullptr || known->AgentID.empty()) && claim) rec.SubagentClaim = claim->Who();
    (void)reg->Model().Update([&](registry::State& s) {
      if (claim) {
        s.SetSubagentClaims(std::map<std::string, hooks::SubagentClaim>{{r.native, *claim}});
      } else {
        s.SetSubagentClaims(std::set<std::string>{});
      }
      registry::BindAnnounce(s, r.runtime, r.native, agent, folder, now);
    });
    const std::shared_ptr<const registry::State> after = reg->Model().Snapshot();
    const registry::Session* s = after->FindSession(r.id);
    // Tells what the model holds now, not what was asked for: if the update failed or the session
    // carries another agent's id, this is false.
    out.session_bound = s != nullptr && !s->AgentID.empty() &&
                        s->AgentID == registry::AgentID(ScopeFor(folder), agent);
  }
  // Comes after the store and registry writes, so whoever the poke wakes can already find the
  // record.
  poke::Poke(env.socket);
  out.rec = std::move(rec);
  return out;
}

}  // namespace kesh::selfreport
