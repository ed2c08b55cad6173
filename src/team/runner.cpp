#include "team/runner.h"

#include <sys/stat.h>

#include <algorithm>
#include <cstdio>

#include <fmt/format.h>

#include "base/json_record.h"
#include "base/log.h"
#include "base/path.h"
#include "base/strings.h"
#include "base/text/team_name.h"
#include "outputs/row_people.h"
#include "platform/team_machine.h"
#include "team/login.h"
#include "team/build.h"
#include "team/cache.h"
#include "team/gate.h"
#include "team/intake.h"
#include "team/mode.h"
#include "team/pulled/prior.h"
#include "team/words.h"

namespace kesh::team {

std::optional<Sha256Digest> inputsKey(const Inputs& in) {
  Result<std::string> text = json::Encode(in);
  if (!text) return std::nullopt;
  return Sha256(*text);
}

Result<std::unique_ptr<Runner>> NewRunner(const std::string& state_dir, RunnerOptions options) {
  KESH_ASSIGN_OR_RETURN(team::State st, Load(state_dir));
  std::unique_ptr<Runner> r(new Runner(state_dir, std::move(options)));
  {
    kesh::MutexLock lock(r->mu_);  // no other thread sees r yet
    r->state_ = std::make_unique<team::State>(std::move(st));
    r->stamp_ = r->stampOf();
  }
  loadCache(state_dir, r->sender_, r->puller_);
  return r;
}

Runner::Runner(std::string state_dir, RunnerOptions options)
    : state_dir_(std::move(state_dir)),
      options_(std::move(options)),
      state_(std::make_unique<team::State>()),
      overviews_(state_dir_, options_.clock),
      mo_(options_.mo),
      machine_id_(MachineIDOf(state_dir_)),
      login_(LoginOptions{[this](const StateChange& change) { return Update(change); },
                          [this](const Context& ctx) { InvitesOnConfirm(ctx); }, options_.clock}) {}

Runner::~Runner() = default;

// ---------------------------------------------------------------------------
// team.json

Runner::stateStamp Runner::stampOf() const {
  struct stat st{};
  const std::string file = path::Join(state_dir_, kStateFile);
  if (::stat(file.c_str(), &st) != 0) return {};
  return {static_cast<int64_t>(st.st_mtim.tv_sec) * 1000000000 + st.st_mtim.tv_nsec,
          static_cast<int64_t>(st.st_size)};
}

void Runner::reloadLocked() const {
  const stateStamp now = stampOf();
  if (now == stamp_) return;
  Result<team::State> fresh = Load(state_dir_);
  if (!fresh) return;  // the last good state goes on serving; the next call tries again
  *state_ = std::move(*fresh);
  stamp_ = now;
}

Status Runner::saveLocked() {
  Status saved = Save(state_dir_, *state_);
  stamp_ = stampOf();
  return saved;
}

team::State Runner::State() const {
  kesh::MutexLock lock(mu_);
  reloadLocked();
  return *state_;
}

Status Runner::Update(const StateChange& apply) {
  kesh::MutexLock lock(mu_);
  reloadLocked();
  apply(*state_);
  return saveLocked();
}

Result<team::Client> Runner::Client() const {
  const team::State st = State();
  Result<team::Client> c = team::Client::Dial(st.ServiceURL(), std::string(st.key.Reveal()));
  if (c && options_.client_timeout > Duration::zero()) c->SetTimeout(options_.client_timeout);
  return c;
}

bool Runner::WillCall() const {
  const team::State st = State();
  return st.SignedIn() && !st.SoloSwitch();
}

bool Runner::WillCheckIn() const { return State().TopicMode() == kModeTeam; }

// ---------------------------------------------------------------------------
// The pass

void Runner::Tick(const Context& ctx, Time now, const Gather& gather) {
  const team::State st = State();
  if (!st.SignedIn() || st.SoloSwitch()) return;
  Result<team::Client> client = Client();
  if (!client) return;
  tickInvites(ctx, *client, now);
  if (st.TopicMode() != kModeTeam) {
    kesh::MutexLock lock(mu_);
    witness_ = MoWitness{};
    return;
  }
  const Inputs in = gather();
  const std::optional<Sha256Digest> digest = inputsKey(in);
  MoWitness witness = mo_.Ask(ctx, now, in);
  {
    kesh::MutexLock lock(mu_);
    witness_ = std::move(witness);
    issues_ = in.issues;
  }
  bool moved = false, reached = false, unreachable = false;
  for (const Membership& m : st.Teams()) {
    if (ctx.IsDone()) return;  // no verdict, no cache write
    const turn t = tickTeam(ctx, *client, now, digest, m, st, in);
    moved = moved || t.moved;
    reached = reached || t.out == outcome::kReached;
    unreachable = unreachable || t.out == outcome::kUnreachable;
  }
  if (reached) {
    markReachable(true, now);
  } else if (unreachable) {
    markReachable(false, now);
  }
  if (moved || hidesOwed(now)) reconcileHides(now);
  if (moved) saveCache();
}

namespace {

// The check-in, its board decoded beside the team's current admitted board:
// a summary or report text the pull brings again unchanged is taken from
// it instead of made anew. The previous board is let go with the decode's
// context, before the arrival replaces it.
// The decode charges budget, the board's intake budget, which its
// admission goes on charging.
Result<team::Board> checkin(const Context& ctx, const team::Client& client, const Membership& m,
                            const Summary& s, std::shared_ptr<const team::Board> previous,
                            json::DecodeBudget& budget) {
  const team::priorBoard prior(std::move(previous));
  json::DecodeState decoding;
  decoding.SetContext(&prior);
  decoding.SetBudget(&budget);
  return client.Checkin(ctx, m, s, &decoding);
}

// The figures of a refusal for what a board would cost, for its sentence.
std::string costDetail(const Error& err) {
  std::string text = err.text();
  const std::string prefix = std::string(kErrBoardTooHeavy.text) + ": ";
  if (text.starts_with(prefix)) text.erase(0, prefix.size());
  return text;
}

}  // namespace

Runner::turn Runner::tickTeam(const Context& ctx, const team::Client& client, Time now,
                              const std::optional<Sha256Digest>& digest, const Membership& m,
                              const team::State& st, const Inputs& in) {
  Result<Summary> built = buildMemo(digest, m, in, now);
  if (!built) {
    std::string reason = built.error().text();
    const std::string prefix = std::string(kErrShape.text) + ": ";
    if (reason.starts_with(prefix)) {
      reason.erase(0, prefix.size());
    } else if (reason == kErrShape.text) {
      reason.clear();
    }
    std::string sentence = LocalRefusal(m.name, reason);
    puller_.RefusedHere(m.id, sentence, now);
    log(m.id, m.name, std::move(sentence));
    return {true, outcome::kNone};
  }
  log(m.id, m.name, "");
  Summary s = std::move(*built);
  overviews_.Attach(ctx, m.id, s, now);
  const dueDecision due = sender_.Due(m.id, s, st.TopicMode(), st.SignedIn(), now);
  const bool pull = puller_.Due(m.id, st.selected, now);
  if (!due.due && !pull) return {false, outcome::kNone};
  json::DecodeBudget budget = BoardBudget();
  Result<team::Board> board = checkin(ctx, client, m, s, puller_.Admitted(m.id), budget);
  if (board) {
    if (!board->team_id.empty() && board->team_id != m.id) {
      puller_.RefusedHere(m.id, MisroutedBoard(m.name, m.id, board->team_id), now);
      return {true, outcome::kReached};
    }
    sender_.Sent(m.id, s, due.key, now);
    // What the board says of the team, read before admission takes it.
    std::optional<Membership> told;
    if (!board->team_id.empty()) told = board->Record(State().login).Membership();
    if (Status took = puller_.Arrived(m.id, now, std::move(*board), budget); !took) {
      puller_.RefusedHere(m.id, BoardTooHeavy(m.name, costDetail(took.error())), now);
      return {true, outcome::kReached};
    }
    // Only a board that passed its intake is adopted from.
    if (std::optional<std::string> note = adopt(told)) puller_.RefusedHere(m.id, std::move(*note), now);
    for (const std::string& line : copies_.upload(ctx, client, now, m, s)) {
      writeLine(fmt::format("kesh: {}\n", line));
    }
    return {true, outcome::kReached};
  }
  const Error& err = board.error();
  if (Is(err, kErrBoardTooHeavy)) {
    // The service took the summary and answered; what it answered is
    // refused whole, the last good board kept.
    sender_.Sent(m.id, s, due.key, now);
    puller_.RefusedHere(m.id, BoardTooHeavy(m.name, costDetail(err)), now);
    return {true, outcome::kReached};
  }
  if (Is(err, kErrUnreachable)) {
    puller_.Unreachable(m.id, now);
    return {true, outcome::kUnreachable};
  }
  if (const Refusal* r = AsRefusal(err)) {
    puller_.Refused(m.id, r->sentence, now);
    // A refusal comes without a board, and boards are where a membership
    // changed on the service (a repository taken off the team) would be
    // learnt: without asking, every later summary would carry the same
    // refused rows.
    refreshMembership(ctx, client, m, now);
    return {true, outcome::kReached};
  }
  return {false, outcome::kNone};
}

void Runner::refreshMembership(const Context& ctx, const team::Client& client, const Membership& m, Time now) {
  {
    kesh::MutexLock lock(mu_);
    auto [it, first] = membership_at_.try_emplace(m.id, now);
    if (!first) {
      if (now - it->second < kMembershipEvery) return;
      it->second = now;
    }
  }
  Result<std::vector<TeamRecord>> teams = client.Teams(ctx);
  if (!teams) return;
  for (const TeamRecord& r : *teams) {
    if (r.id == m.id) return adoptMembership(r.Membership());
  }
}

Result<Summary> Runner::buildMemo(const std::optional<Sha256Digest>& digest, const Membership& m,
                                  const Inputs& in, Time now) {
  std::optional<Sha256Digest> key;
  if (digest) {
    if (Result<std::string> mj = json::Encode(m)) {
      Sha256Hasher h;
      h.Update(std::string_view(reinterpret_cast<const char*>(digest->data()), digest->size()));
      h.Update(*mj);
      key = h.Final();
    }
  }
  if (key) {
    kesh::MutexLock lock(mu_);
    if (auto it = built_.find(m.id); it != built_.end() && it->second.key == *key) {
      if (it->second.err) return Fail(*it->second.err);
      return *it->second.sum;
    }
  }
  Result<Summary> s = Build(m, in, now);
  ++builds_;
  if (key) {
    builtSummary entry;
    entry.key = *key;
    if (s) {
      entry.sum = *s;
    } else {
      entry.err = s.error();
    }
    kesh::MutexLock lock(mu_);
    built_.insert_or_assign(m.id, std::move(entry));
  }
  return s;
}

std::optional<std::string> Runner::adopt(const std::optional<Membership>& told) {
  if (!told) return std::nullopt;
  kesh::MutexLock lock(mu_);
  reloadLocked();
  return adoptLocked(*told);
}

void Runner::adoptMembership(const Membership& told) {
  kesh::MutexLock lock(mu_);
  reloadLocked();
  // After a refused check-in the card shows the service's sentence; a name
  // not taken up is said when a board brings it.
  (void)adoptLocked(told);
}

std::optional<std::string> Runner::adoptLocked(const Membership& told) {
  if (!state_->teams) return std::nullopt;
  for (Membership& have : *state_->teams) {
    if (have.id != told.id) continue;
    // A name this machine would refuse is not taken up: the last good one
    // stays (its summaries carry it, and its gate passes it), and the
    // team's card says why.
    std::optional<std::string> note;
    std::string name = told.name;
    if (const TeamNameFault f = TeamNameFaultOf(told.name); f != TeamNameFault::kNone) {
      note = NameNotAdopted(have.name, told.name, TeamNameWhy(f));
      name = have.name;
    }
    if (have.name == name && have.role == told.role && have.repos == told.repos) return note;
    have.name = std::move(name);
    have.role = told.role;
    have.repos = told.repos;
    (void)saveLocked();  // the held state keeps the change either way
    return note;
  }
  return std::nullopt;
}

void Runner::markReachable(bool ok, Time now) {
  kesh::MutexLock lock(mu_);
  if (IsZero(since_) || ok != reachable_) {
    reachable_ = ok;
    since_ = now;
  }
}

Runner::reach Runner::Reachable() const {
  kesh::MutexLock lock(mu_);
  return {reachable_, since_};
}

void Runner::log(const std::string& team, std::string_view name, std::string sentence) {
  std::string before;
  {
    kesh::MutexLock lock(mu_);
    if (auto it = said_.find(team); it != said_.end()) before = it->second;
    if (sentence.empty()) {
      said_.erase(team);
    } else {
      said_.insert_or_assign(team, sentence);
    }
  }
  if (sentence == before) return;
  if (!sentence.empty()) {
    writeLine(fmt::format("kesh: {}\n", sentence));
  } else {
    writeLine(fmt::format(
        "kesh: {} is being checked in again — this machine's own check no longer refuses the "
        "summary\n",
        name));
  }
}

void Runner::writeLine(const std::string& line) {
  if (options_.log) {
    options_.log(line);
    return;
  }
  kesh::Log(line);
}

void Runner::saveCache() {
  (void)team::saveCache(state_dir_, State().Teams(), sender_, puller_);
}

// ---------------------------------------------------------------------------
// Invitations and candidates

void Runner::tickInvites(const Context& ctx, const team::Client& client, Time now) {
  bool due = false;
  {
    kesh::MutexLock lock(mu_);
    due = IsZero(invites_at_) || cadenceDue(now - invites_at_, kInvitesEvery);
    if (due) invites_at_ = now;
  }
  if (!due) return;
  Result<std::vector<Invitation>> got = client.Invites(ctx);
  if (got) RefreshInvites(std::move(*got));
}

void Runner::InvitesOnConfirm(const Context& ctx) {
  {
    // The sign-in may have kept a machine id the service gave it.
    kesh::MutexLock lock(mu_);
    machine_id_ = MachineIDOf(state_dir_);
  }
  if (!WillCall()) return;
  Result<team::Client> client = Client();
  if (!client) return;
  {
    kesh::MutexLock lock(mu_);
    invites_at_ = Time{};
  }
  tickInvites(ctx, *client, options_.clock->Now());
}

void Runner::RefreshInvites(std::vector<Invitation> invites) {
  kesh::MutexLock lock(mu_);
  invites_ = std::move(invites);
}

void Runner::SetCandidates(CandidateSet set) {
  kesh::MutexLock lock(mu_);
  cands_ = std::move(set);
}

// ---------------------------------------------------------------------------
// The switch and the team list

namespace {

std::vector<std::string> namesOf(const team::State& st) {
  std::vector<std::string> names;
  for (const Membership& m : st.Teams()) names.push_back(m.name);
  return names;
}

}  // namespace

Status Runner::SetMode(std::string_view mode) {
  if (mode != kModeSolo && mode != kModeTeam) {
    return Fail(MakeRefusal(fmt::format(
        "the switch has two positions, Solo and Team; {} is neither", mode)));
  }
  kesh::MutexLock lock(mu_);
  reloadLocked();
  state_->mode = std::string(mode);
  return saveLocked();
}

Status Runner::Select(std::string_view id) {
  kesh::MutexLock lock(mu_);
  reloadLocked();
  if (!id.empty() && !state_->Find(id)) return Fail(MakeRefusal(NoSuchTeam(id, namesOf(*state_))));
  state_->selected = std::string(id);
  return saveLocked();
}

Status Runner::Remember(const TeamRecord& record) {
  const Membership m = record.Membership();
  kesh::MutexLock lock(mu_);
  reloadLocked();
  if (!state_->teams) state_->teams.emplace();
  bool replaced = false;
  for (Membership& have : *state_->teams) {
    if (have.id == m.id) {
      // A name the team name rule refuses does not replace a good one.
      const std::string held = have.name;
      have = m;
      if (TeamNameFaultOf(m.name) != TeamNameFault::kNone && TeamNameFaultOf(held) == TeamNameFault::kNone)
        have.name = held;
      replaced = true;
      break;
    }
  }
  if (!replaced) {
    state_->teams->push_back(m);
    if (state_->selected.empty()) state_->selected = m.id;
  }
  return saveLocked();
}

Status Runner::Forget(std::string_view id) {
  sender_.Forget(id);
  puller_.Forget(id);
  Status saved = Ok();
  {
    kesh::MutexLock lock(mu_);
    reloadLocked();
    hides_moved_ = true;
    if (state_->teams) {
      std::erase_if(*state_->teams, [&](const Membership& m) { return m.id == id; });
    }
    if (state_->selected == id) {
      state_->selected = state_->Teams().empty() ? std::string() : state_->Teams().front().id;
    }
    saved = saveLocked();
  }
  saveCache();  // after unlocking: it takes a state copy
  return saved;
}

Result<Membership> Runner::Resolve(std::string_view want) const {
  const team::State st = State();
  if (!want.empty()) {
    for (const Membership& m : st.Teams()) {
      if (m.id == want) return m;
    }
    // A name two teams share names neither: picking one would act on a
    // team the owner may not have meant.
    std::vector<const Membership*> named;
    for (const Membership& m : st.Teams()) {
      if (EqualFold(m.name, want)) named.push_back(&m);
    }
    if (named.size() == 1) return *named.front();
    if (named.size() > 1) {
      std::vector<std::string> ids;
      for (const Membership* m : named) ids.push_back(m->id);
      return Fail(MakeRefusal("more than one team here is named " + std::string(want) + " (" + Join(ids, ", ") +
                              "), so Kesh will not pick one: name it by its id"));
    }
    return Fail(MakeRefusal(NoSuchTeam(want, namesOf(st))));
  }
  if (!st.selected.empty()) {
    if (std::optional<Membership> m = st.Find(st.selected)) return *m;
  }
  if (st.Teams().size() == 1) return st.Teams().front();
  // Nothing was named: say what to name, not a team called "(none named)".
  if (st.Teams().empty()) {
    return Fail(MakeRefusal(
        "this machine is on no team. `kesh team create <name>` makes one, or join with an invitation"));
  }
  return Fail(MakeRefusal("this machine is on " + std::to_string(st.Teams().size()) +
                          " teams and none is selected: name one with --team, or pick one with `kesh team "
                          "select <team>`. It is on: " + Join(namesOf(st), ", ")));
}

// ---------------------------------------------------------------------------
// Readers

std::vector<outputs::Person> Runner::People() const {
  const team::State st = State();
  // Every teammate in board order, then each login kept once: a sort of
  // indices finds the repeats, so a team of thousands costs its rows and
  // no tree of them (the pass reads this on every tick).
  std::vector<outputs::Person> out;
  std::vector<std::string> keys;
  std::vector<Cached> boards;
  size_t total = 0;
  for (const Membership& m : st.Teams()) {
    auto [entry, found] = puller_.Board(m.id);
    if (!found || !entry.board) continue;
    total += entry.board->people.size();
    boards.push_back(std::move(entry));
  }
  out.reserve(total);
  keys.reserve(total);
  for (const Cached& entry : boards) {
    for (const BoardPerson& p : entry.board->people) {
      std::string key = ToLower(p.login);
      if (key.empty()) continue;
      out.push_back(outputs::Person{p.login, std::string(TrimSpace(p.name))});
      keys.push_back(std::move(key));
    }
  }
  std::vector<uint32_t> order(out.size());
  for (uint32_t i = 0; i < order.size(); ++i) order[i] = i;
  std::stable_sort(order.begin(), order.end(), [&keys](uint32_t a, uint32_t b) { return keys[a] < keys[b]; });
  // The first of each login stays, with the first name any of its rows gave.
  std::vector<bool> repeat(out.size(), false);
  for (size_t i = 0; i < order.size();) {
    size_t j = i + 1;
    while (j < order.size() && keys[order[j]] == keys[order[i]]) ++j;
    outputs::Person& first = out[order[i]];
    for (size_t k = i + 1; k < j; ++k) {
      if (first.Name.empty()) first.Name = std::move(out[order[k]].Name);
      repeat[order[k]] = true;
    }
    i = j;
  }
  size_t kept = 0;
  for (size_t i = 0; i < out.size(); ++i) {
    if (repeat[i]) continue;
    if (kept != i) out[kept] = std::move(out[i]);
    ++kept;
  }
  out.resize(kept);
  return out;
}

void Runner::TopicWith(Time now, std::optional<HereRemotes> here, PRStates prs,
                       std::vector<WorkspaceScope> workspaces, MeInputs me,
                       const std::function<void(const TopicInputs&)>& build) const {
  TopicInputs in;
  team::State st;
  {
    kesh::MutexLock lock(mu_);
    reloadLocked();
    st = *state_;
    in.reachable = reachable_;
    in.reachable_since = since_;
    in.invites = invites_;
    in.candidates = cands_;
    in.mo = witness_;
    in.issues = issues_;
    in.machine_id = machine_id_;
  }
  for (const Membership& m : st.Teams()) {
    if (copies_.serviceOld(m.id, now)) in.plan_copies_old[m.id] = true;
    if (const int64_t n = copies_.refused(m.id, now); n > 0) in.plan_copies_refused[m.id] = n;
  }
  in.now = now;
  in.state = &st;
  in.me = std::move(me);
  in.sent = &sender_;
  in.boards = &puller_;
  in.login = &login_;
  in.prs = std::move(prs);
  in.here = std::move(here);
  in.workspaces = std::move(workspaces);
  build(in);
}

}  // namespace kesh::team
