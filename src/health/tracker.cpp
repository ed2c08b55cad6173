#include "health/tracker.h"

#include <unistd.h>

#include <array>
#include <climits>
#include <map>

#include "buildinfo/buildinfo.h"
#include "health/cards.h"
#include "health/certificate.h"
#include "health/words.h"
#include "wire/card_order.h"

namespace kesh::health {
namespace {

const std::vector<wire::Transition> kNoRing;

const wire::Build& BuildStamp() {
  static const wire::Build b = [] {
    buildinfo::Stamp s = buildinfo::Current();
    return wire::Build{s.tag, s.commit, s.date, s.platform};
  }();
  return b;
}

// The running executable, absolute; empty when the process cannot tell.
const std::string& KeshPath() {
  static const std::string path = [] {
    std::array<char, PATH_MAX> buf{};
    const ssize_t n = ::readlink("/proc/self/exe", buf.data(), buf.size() - 1);
    return n > 0 ? std::string(buf.data(), static_cast<size_t>(n)) : std::string();
  }();
  return path;
}

bool Failing(std::string_view state) { return state == "degraded" || state == "blocked"; }

}  // namespace

std::string_view FlapHeadline(std::string_view card_id) {
  static const std::map<std::string_view, std::string_view> kHeadlines = {
      {"daemon", "Kesh's own self-check keeps failing"},
      {"claude_code", "Claude's limit refresh keeps failing"},
      {"codex", "Codex's limit read keeps failing"},
      {"transcripts", "reading your transcript trees keeps failing"},
      {"certificate", "reading the signing certificate keeps failing"},
  };
  auto it = kHeadlines.find(card_id);
  return it == kHeadlines.end() ? std::string_view() : it->second;
}

std::string_view ModelPausedCard(std::string_view name) {
  if (name == "claude") return "claude_code";
  if (name == "codex") return "codex";
  return {};
}

wire::Health Tracker::Build(Inputs& in) { return BuildWithDeadline(in).first; }

std::pair<wire::Health, Time> Tracker::BuildWithDeadline(Inputs& in) {
  FlipClock clock{in.Now, Time{}};
  in.clk = &clock;
  clock.At(in.PRDiscovery.NextFlip);
  for (const std::optional<ModelPause>& p : in.ModelPaused)
    if (p) clock.At(p->Until);

  std::map<std::string, wire::Card, std::less<>> fixed;
  // `kesh run` starts agents; this card has no check of its own, and says
  // so rather than claiming the feature is missing.
  fixed["adapters"] = NotImplemented(
      "adapters", "adapters", "`kesh run <agent>` starts agents; this card checks nothing",
      "An agent started with `kesh run` shows on the Claude Code and Codex cards and in `kesh agents`.");
  fixed["daemon"] = DaemonCard(in, in.Now);
  fixed["transcripts"] = TranscriptsCard(in, in.Now);
  fixed["claude_code"] = ClaudeCodeCard(in, in.Now);
  fixed["codex"] = CodexCard(in, in.Now);
  fixed["certificate"] = CertificateCard(in, in.Now);

  if (in.RefreshEvery != Duration::zero()) {
    const std::string retry = RetryLine(in);
    for (auto& [id, c] : fixed)
      if (!c.kesh_action.empty() && c.kesh_action == retry && !IsZero(in.LastRefreshAt))
        c.last_tried_at = in.LastRefreshAt;
  }

  wire::Health h;
  h.build = BuildStamp();
  h.strips = StripsOf(in);
  h.drawing = DrawingOf(in);
  h.checked_at = in.Now;
  for (std::string_view id : wire::kCardOrder) {
    wire::Card& c = fixed.find(id)->second;
    if (c.state != "not_implemented")
      c.last_failure = Observe(c.id, c.state, c.detail, c.meanwhile, c.remediation, in.Now);
    h.cards.push_back(std::move(c));
  }
  if (in.Reconcile) {
    wire::Card c = ReconcileCard(in, in.Now);
    c.last_failure = Observe(c.id, c.state, c.detail, c.meanwhile, c.remediation, in.Now);
    h.cards.push_back(std::move(c));
  }
  if (in.MirelItemsErr) h.cards.push_back(MirelItemsCard(*in.MirelItemsErr, in.Now));
  if (in.WorkspacesReadErr) h.cards.push_back(WorkspacesCard(*in.WorkspacesReadErr, in.Now));
  if (in.CodexFix) h.cards.push_back(KeshRulebookCard(*in.CodexFix, in.Now));
  if (auto [c, applies] = DrawingCard(in, in.Now); applies) h.cards.push_back(std::move(c));
  h.findings = Findings(h.cards, in);
  if (std::vector<std::string> missing = NotInstalled(in.Hooks); !missing.empty())
    h.setup = wire::Setup{std::move(missing), KeshPath()};
  in.clk = nullptr;
  return {std::move(h), clock.next};
}

std::optional<wire::Failure> Tracker::Observe(const std::string& id, std::string_view state,
                                              const std::string& detail,
                                              const std::string& meanwhile,
                                              const std::optional<wire::Remediation>& remediation,
                                              Time at) {
  if (Failing(state)) {
    if (!open_.contains(id)) open_[id] = OpenFailure{at, detail, meanwhile, remediation};
  } else if (auto it = open_.find(id); it != open_.end()) {
    OpenFailure was = std::move(it->second);
    open_.erase(it);
    wire::Failure f{was.at, at, (at - was.at) / kSecond};
    last_[id] = f;
    Push(id, at, wire::Transition{f, was.detail}, was.meanwhile, was.remediation);
  }
  if (auto it = last_.find(id); it != last_.end()) return it->second;
  return std::nullopt;
}

void Tracker::Push(const std::string& id, Time now, wire::Transition t, const std::string& meanwhile,
                   const std::optional<wire::Remediation>& remediation) {
  std::vector<wire::Transition>& ring = ring_[id];
  ring.push_back(std::move(t));
  Windowed w = Window(ring, now);
  if (w.kept.size() > 128) w.kept.erase(w.kept.begin(), w.kept.end() - 128);
  ring = std::move(w.kept);
  if (!meanwhile.empty()) last_meanwhile_[id] = meanwhile;
  if (remediation) last_remediation_[id] = *remediation;
}

const std::vector<wire::Transition>& Tracker::Ring(const std::string& id) const {
  auto it = ring_.find(id);
  return it == ring_.end() ? kNoRing : it->second;
}

Windowed Window(const std::vector<wire::Transition>& ring, Time now) {
  Windowed w;
  size_t first = ring.size();
  for (size_t i = 0; i < ring.size(); ++i) {
    if (ring[i].failure.at > now - 4 * kHour) {
      first = i;
      break;
    }
  }
  w.kept.assign(ring.begin() + static_cast<ptrdiff_t>(first), ring.end());
  for (const wire::Transition& t : w.kept)
    if (t.failure.at > now - kHour) ++w.hour_count;
  return w;
}

}  // namespace kesh::health
