/*
 * Turns this machine's plans into what may leave it: a short row per plan for the team summary
 * and, under the same id, a fuller copy whose texts have been inspected. plansOf picks and orders
 * the plans and calls copyOf, which blanks or drops what may not travel, fits the copy under
 * kMaxCopyBytes and hashes it last, because the row carries that hash and a later change would
 * break the match. GuardCopy tests a finished copy against the same rules, and shedPlans takes
 * rows away together with their copies. What is held back is tallied by reason in the
 * notSentTable, apart from plans that were not candidates at all.
 */
#include "team/plans.h"

#include <arpa/inet.h>

#include <algorithm>
#include <array>
#include <set>

#include <fmt/format.h>

#include "base/hash.h"
#include "base/json_record.h"
#include "base/strconv.h"
#include "base/strings.h"
#include "base/url.h"
#include "platform/words.h"

namespace kesh::team {
namespace {

constexpr std::array<std::string_view, 8> kStepWords = {
    "not_yet", "ready", "in_hand", "waiting_on_you", "paused", "done", "failed", "stopped"};
// These names and the reasons below are the ones GuardCopy accepts in a left_out map. A new mark
// written by copyOf or fitCopySized has to be added here too, or the copy is refused.
constexpr std::array<std::string_view, 8> kLeftOutFields = {
    "goal", "done_when", "title", "lane", "brief", "asks", "expected", "check"};
constexpr std::array<std::string_view, 3> kLeftOutReasons = {"rule", "address", "size"};
// Names whose hosts never leave this machine: the loopback and multicast-DNS
// domains, two private-network top-level names, the home-network domain and
// the overlay network's domain.
constexpr std::array<std::string_view, 6> kReservedNames = {"localhost", "local",     "internal",
                                                             "lan",       "home.arpa", "ts.net"};

template <size_t N>
bool oneOf(const std::array<std::string_view, N>& set, std::string_view v) {
  return std::find(set.begin(), set.end(), v) != set.end();
}

bool validStep(const InputPlanStep& st) {
  return isStepKey(st.key) && isStepKind(st.kind) && allowsFreeText(st.key);
}

std::optional<Time> utcPtr(const std::optional<Time>& t) {
  if (!t || IsZero(*t)) return std::nullopt;
  return *t;
}

// A text kept when it passes at the limit, else emptied and marked.
bool keepText(std::string& field, std::string_view value, textLimit limit, std::string_view mark,
              std::map<std::string, std::string>& marks) {
  // A value that is empty after trimming is not something left out: it gets no mark and the result
  // is false. True means a text was blanked, and callers count it.
  field = std::string(TrimSpace(value));
  if (field.empty() || inspectAt(field, limit).fault == textFault::kNone) return false;
  field.clear();
  marks[std::string(mark)] = "rule";
  return true;
}

// The IPv4 address as four bytes, from a dotted or an IPv4-mapped form.
bool publicIPv4(const uint8_t b[4]) {
  if (b[0] == 0 && b[1] == 0 && b[2] == 0 && b[3] == 0) return false;  // unspecified
  if (b[0] == 255 && b[1] == 255 && b[2] == 255 && b[3] == 255) return false;  // broadcast
  if (b[0] == 127) return false;                              // loopback
  if (b[0] == 169 && b[1] == 254) return false;               // link-local
  if (b[0] >= 224 && b[0] <= 239) return false;               // multicast
  if (b[0] == 10) return false;                               // private
  // The mask keeps the top four bits, so this covers 172.16 to 172.31: 31 & 0xf0 is 16, while 32 &
  // 0xf0 is 32 and passes. The shared range below works the same way for 100.64 to 100.127.
  if (b[0] == 172 && (b[1] & 0xf0) == 16) return false;       // private
  if (b[0] == 192 && b[1] == 168) return false;               // private
  if (b[0] == 100 && (b[1] & 0xc0) == 64) return false;       // shared
  return true;
}

// Whether the host, an IP address, may be named; nullopt when it is no
// address at all.
std::optional<bool> publicIP(const std::string& host) {
  uint8_t v4[4];
  if (::inet_pton(AF_INET, host.c_str(), v4) == 1) return publicIPv4(v4);
  uint8_t v6[16];
  if (::inet_pton(AF_INET6, host.c_str(), v6) != 1) return std::nullopt;
  static constexpr uint8_t kMapped[12] = {0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0xff, 0xff};
  if (std::equal(kMapped, kMapped + 12, v6)) return publicIPv4(v6 + 12);
  if (std::all_of(v6, v6 + 15, [](uint8_t b) { return b == 0; }) && (v6[15] == 0 || v6[15] == 1))
    return false;                                        // unspecified, loopback
  if (v6[0] == 0xff) return false;                       // multicast
  if (v6[0] == 0xfe && (v6[1] & 0xc0) == 0x80) return false;  // link-local
  if ((v6[0] & 0xfe) == 0xfc) return false;              // private
  return true;
}

Error copyFault(std::string detail) { return shapeFault(std::move(detail)); }

}  // namespace

// Judges the address by its text alone and looks no name up, so a public name that resolves to a
// private address still passes. A query or fragment refuses the address outright, as do a user
// part and any scheme but https.
bool PublicAddress(std::string_view address) {
  if (address.find_first_of("?#") != std::string_view::npos) return false;
  std::optional<ParsedURL> u = ParseURL(address);
  if (!u || u->scheme != "https" || u->has_user || u->host.empty()) return false;
  std::string_view host = u->host;
  if (host.starts_with('[')) {
    const size_t close = host.find(']');
    if (close == std::string_view::npos) return false;
    host = host.substr(1, close - 1);
  } else if (const size_t colon = host.rfind(':'); colon != std::string_view::npos) {
    host = host.substr(0, colon);
  }
  std::string name = ToLower(host);
  // One trailing dot is legal in a host name and is dropped, so "localhost." meets the reserved
  // names like "localhost" does; a second one is refused below.
  if (name.ends_with('.')) name.pop_back();
  if (name.empty() || name.ends_with('.') || name == "localhost") return false;
  for (std::string_view reserved : kReservedNames) {
    // The added dot makes the match stop at a label: "a.ts.net" is refused, but "widgets.net",
    // which merely ends in the same letters, is not.
    if (name == reserved || name.ends_with("." + std::string(reserved))) return false;
  }
  if (std::optional<bool> ip = publicIP(name)) return *ip;
  // inet_pton takes only the full dotted form, yet some resolvers also read short or hexadecimal
  // forms as addresses. "127.1" is refused here, and "0x7f.1" further down because its last label
  // is all digits.
  if (name.find_first_not_of("0123456789.x") == std::string::npos) return false;
  const std::string_view last = std::string_view(name).substr(name.rfind('.') + 1);
  if (name.find('.') == std::string::npos) return false;
  if (last.empty() || last.find_first_not_of("0123456789") == std::string_view::npos) return false;
  return true;
}

namespace {
// Encodings go into a buffer kept per thread and per kind: a copy is up to a
// quarter megabyte, and a fresh string for each grew by copying and faulted
// its pages in every time. Each caller is done with the text before the next
// encoding of its kind.
std::string& encodeBuffer(bool whole_copy) {
  // Clearing keeps the capacity, so later encodings reuse the memory. The two buffers are separate
  // so that measuring a step leaves a copy's text intact; a pointer from encodeCopy is good only
  // until the next copy is encoded on the same thread.
  thread_local std::string copies, steps;
  std::string& b = whole_copy ? copies : steps;
  b.clear();
  return b;
}

// The copy's text in the buffer, or nothing when it does not encode.
const std::string* encodeCopy(const PlanCopy& copy) {
  std::string& text = encodeBuffer(true);
  return json::EncodeTo(text, copy) ? &text : nullptr;
}
}  // namespace

size_t stepSize(const PlanCopyStep& step) {
  std::string& text = encodeBuffer(false);
  return json::EncodeTo(text, step) ? text.size() : 0;
}

size_t copySize(const PlanCopy& copy) {
  const std::string* text = encodeCopy(copy);
  return text ? text->size() : 0;
}

namespace {
// The first 8 bytes of the SHA-256 digest, written as 16 hex digits.
std::string hashOfText(std::string_view text) {
  const Sha256Digest d = Sha256(text);
  return HexEncode(std::span<const uint8_t>(d.data(), 8));
}

// fitCopy once the copy's encoded size is known.
int64_t fitCopySized(PlanCopy& copy, size_t size);
}  // namespace

// The hash covers the copy's text with its own hash field empty, so a copy gives the same result
// before and after the hash is filled in. It is empty when the copy does not encode.
std::string CopyHash(const PlanCopy& copy) {
  // A copy of a quarter megabyte is not copied only to blank its hash.
  if (!copy.hash.empty()) {
    PlanCopy blank = copy;
    blank.hash.clear();
    return CopyHash(blank);
  }
  const std::string* text = encodeCopy(copy);
  if (!text) return "";
  return hashOfText(*text);
}

int64_t fitCopy(PlanCopy& copy) { return fitCopySized(copy, copySize(copy)); }

namespace {
// Gives up the least it can, in stages: briefs from the last step to the first, then asks, then
// expected, and whole steps from the end only if that is not enough. It stops as soon as the copy
// fits. The result counts cleared texts; dropped steps are counted in steps_more instead.
int64_t fitCopySized(PlanCopy& copy, size_t size) {
  if (size <= kMaxCopyBytes) return 0;
  int64_t cleared = 0;
  for (std::string PlanCopyStep::*field :
       {&PlanCopyStep::brief, &PlanCopyStep::asks, &PlanCopyStep::expected}) {
    const char* name = field == &PlanCopyStep::brief  ? "brief"
                       : field == &PlanCopyStep::asks ? "asks"
                                                      : "expected";
    for (size_t i = copy.steps.size(); i > 0 && size > kMaxCopyBytes; --i) {
      PlanCopyStep& st = copy.steps[i - 1];
      if ((st.*field).empty()) continue;
      const size_t before = stepSize(st);
      (st.*field).clear();
      st.left_out[name] = "size";
      ++cleared;
      // The step is measured again rather than the text's length subtracted, because escaping
      // changes the length and the new left_out mark takes up bytes of its own.
      size = size - before + stepSize(st);
    }
  }
  // The size above is exact (a copy's text holds each step's text as it
  // stands), so a copy the cleared texts brought under the bound is done.
  if (size <= kMaxCopyBytes) return cleared;
  auto dropAfters = [&] {
    std::set<std::string_view> kept;
    for (const PlanCopyStep& st : copy.steps) kept.insert(st.key);
    for (PlanCopyStep& st : copy.steps) {
      std::erase_if(st.after, [&](const std::string& k) { return !kept.contains(k); });
    }
  };
  size = copySize(copy);
  bool dropped = false;
  while (size > kMaxCopyBytes && !copy.steps.empty()) {
    // The extra byte is the comma between steps. A copy 100 bytes over whose last two steps take
    // 60 each goes to 39 over, then 22 under. The min keeps the unsigned size from wrapping below
    // zero.
    size -= std::min(size, stepSize(copy.steps.back()) + 1);
    copy.steps.pop_back();
    ++copy.steps_more;
    dropped = true;
    // Up to here the size is an estimate: it ignores steps_more gaining a digit and after lists
    // losing keys. The true size is measured once it seems to fit, and the loop goes on if it does
    // not.
    if (size <= kMaxCopyBytes) {
      dropAfters();
      size = copySize(copy);
    }
  }
  if (dropped) dropAfters();
  return cleared;
}
}  // namespace

std::pair<PlanCopy, int64_t> copyOf(std::string_view repo, const InputPlan& plan) {
  PlanCopy copy;
  copy.id = plan.id;
  copy.repo = std::string(repo);
  int64_t left = 0;
  if (keepText(copy.goal, plan.goal, kLongTextLimit, "goal", copy.left_out)) ++left;
  if (keepText(copy.done_when, plan.done_when, kLongTextLimit, "done_when", copy.left_out)) ++left;

  std::vector<const InputPlanStep*> kept;
  for (const InputPlanStep& st : plan.steps) {
    // A step that breaks the rules counts as one thing left out, while a valid step past the cap
    // goes to steps_more. With two valid steps too many, steps_more is 2 and left stays as it was.
    if (!validStep(st)) {
      ++left;
      continue;
    }
    if (kept.size() < kMaxCopySteps) {
      kept.push_back(&st);
    } else {
      ++copy.steps_more;
    }
  }
  std::set<std::string_view> kept_keys;
  for (const InputPlanStep* st : kept) kept_keys.insert(st->key);

  for (const InputPlanStep* in : kept) {
    PlanCopyStep st;
    st.key = in->key;
    st.kind = in->kind;
    st.state = in->state == "waits_mirel" ? "failed"
               : oneOf(kStepWords, in->state) ? in->state
                                              : "not_yet";
    for (const std::string& a : in->after) {
      // A link to a step that was refused or cut is dropped without being counted, so after names
      // only steps in this copy and never the step itself.
      if (a != in->key && kept_keys.contains(a)) st.after.push_back(a);
    }
    if (keepText(st.title, in->title, kTitleLimit, "title", st.left_out)) ++left;
    if (in->kind == "task" || in->kind == "launch") {
      if (keepText(st.lane, in->lane, kTitleLimit, "lane", st.left_out)) ++left;
    }
    if (in->kind == "task" && !in->task.empty() && allowsFreeText(in->task)) st.task = in->task;
    if (keepText(st.brief, in->brief, kLongTextLimit, "brief", st.left_out)) ++left;
    if (in->kind == "gate") {
      if (keepText(st.asks, in->asks, kTitleLimit, "asks", st.left_out)) ++left;
    }
    if (in->kind == "handoff") {
      if (keepText(st.expected, in->expected, kTitleLimit, "expected", st.left_out)) ++left;
      st.supplied = in->supplied;
    }
    // The check is kept even when its address is refused, so its state can still travel. A refused
    // address is marked and counted; a refused state is simply left empty.
    if (in->kind == "check" && (!in->check_url.empty() || !in->check_state.empty())) {
      wire::PlanCheck check;
      if (allowsFreeText(in->check_state)) check.state = in->check_state;
      if (!in->check_url.empty()) {
        if (PublicAddress(in->check_url) && allowsFreeText(in->check_url)) {
          check.url = in->check_url;
        } else {
          st.left_out["check"] = "address";
          ++left;
        }
      }
      st.check = check;
    }
    copy.steps.push_back(std::move(st));
  }
  // One encoding gives the size and, for a copy that fits as it is, the hash.
  if (const std::string* text = encodeCopy(copy); text && text->size() <= kMaxCopyBytes) {
    copy.hash = hashOfText(*text);
    return {std::move(copy), left};
  } else if (text) {
    left += fitCopySized(copy, text->size());
  } else {
    left += fitCopy(copy);
  }
  // Hashed only after fitting, since clearing texts and dropping steps change what the hash
  // covers.
  copy.hash = CopyHash(copy);
  return {std::move(copy), left};
}

// Plans outside the membership's repositories or in another state are passed over without a count,
// as they were never candidates. A bad id or title costs the whole plan and is counted under its
// reason.
planRows plansOf(const Membership& m, const std::vector<InputPlan>& plans, notSentTable& table) {
  struct prepared {
    SummaryPlan row;
    PlanCopy copy;
    int64_t left = 0;
  };
  std::vector<prepared> ready;
  for (const InputPlan& p : plans) {
    if (!m.Has(p.repo)) continue;
    if (p.state != "in_motion" && p.state != "done" && p.state != "stopped") continue;
    const std::string repo = m.Canonical(p.repo);
    if (!isPlanID(p.id)) {
      ++table[NotSentPlanRule];
      continue;
    }
    if (const NotSentReason* r = sentenceReason(p.title, kTitleLimit, planSentence())) {
      ++table[*r];
      continue;
    }
    if (p.title.empty()) {
      ++table[NotSentPlanRule];
      continue;
    }
    prepared pr;
    auto [copy, left] = copyOf(repo, p);
    pr.copy = std::move(copy);
    pr.left = left;
    pr.row.id = p.id;
    pr.row.title = p.title;
    pr.row.repo = repo;
    pr.row.state = p.state;
    pr.row.started_at = utcPtr(p.started_at);
    pr.row.ended_at = utcPtr(p.ended_at);
    pr.row.changed_at = p.changed_at;
    pr.row.counts = p.counts;
    pr.row.hash = pr.copy.hash;
    // Waits are read from the plan's own steps, not from the copy, so one on a step cut from the
    // copy for size or number is still named in the row.
    for (const InputPlanStep& st : p.steps) {
      if (pr.row.waits.size() >= kMaxPlanWaits) break;
      if (st.state != "waiting_on_you" || !isStepKey(st.key) ||
          !isStepKind(st.kind)) {
        continue;
      }
      if (!allowsFreeText(st.key) || !allowsFreeText(st.kind)) continue;
      SummaryPlanWait w{st.key, st.kind, ""};
      if (st.kind == "task" && allowsFreeText(st.task)) w.task = st.task;
      pr.row.waits.push_back(std::move(w));
    }
    ready.push_back(std::move(pr));
  }
  // The order decides who survives the cap: plans with waits first, then the latest changed.
  // Repository and id settle ties, so the same plans give the same rows whatever order they came
  // in.
  std::stable_sort(ready.begin(), ready.end(), [](const prepared& a, const prepared& b) {
    const bool wa = !a.row.waits.empty(), wb = !b.row.waits.empty();
    if (wa != wb) return wa;
    if (a.row.changed_at != b.row.changed_at) return a.row.changed_at > b.row.changed_at;
    if (a.row.repo != b.row.repo) return a.row.repo < b.row.repo;
    return a.row.id < b.row.id;
  });
  planRows out;
  for (size_t i = 0; i < ready.size(); ++i) {
    prepared& pr = ready[i];
    // A plan over the cap is counted once as capped; its blanked texts are not added, as the text
    // count covers only plans that get a row.
    if (i >= kMaxPlanRows) {
      ++table[NotSentPlanCap];
      ++out.left_out.cap;
      continue;
    }
    if (pr.left > 0) {
      out.texts_left_out[pr.row.id] = pr.left;
      table[NotSentPlanText] += pr.left;
    }
    out.copies[pr.row.id] = std::move(pr.copy);
    out.rows.push_back(std::move(pr.row));
  }
  return out;
}

// Lists the copy's strings with the limit each must meet, for GuardCopy to inspect. A string field
// added to the copy has to be added here as well, or it goes out uninspected. The left_out maps
// are absent because badMark compares them with fixed words.
std::vector<copyGuarded> everyCopyString(const PlanCopy& c) {
  std::vector<copyGuarded> out;
  auto plan = [&](std::string_view label, std::string_view v, textLimit limit = kTitleLimit) {
    out.push_back({fmt::format("{} of plan {}", label, c.id), v, limit});
  };
  plan("the id", c.id);
  plan("the repository", c.repo);
  plan("the fingerprint", c.hash);
  plan("the goal", c.goal, kLongTextLimit);
  plan("the \"done when\"", c.done_when, kLongTextLimit);
  for (const PlanCopyStep& st : c.steps) {
    auto step = [&](std::string_view label, std::string_view v, textLimit limit = kTitleLimit) {
      out.push_back({fmt::format("{} of step {} of plan {}", label, st.key, c.id), v, limit});
    };
    step("the key", st.key);
    step("the kind", st.kind);
    step("the title", st.title);
    step("the lane", st.lane);
    step("the state", st.state);
    step("the task", st.task);
    step("the brief", st.brief, kLongTextLimit);
    step("the question words", st.asks);
    step("what is expected", st.expected);
    for (const std::string& a : st.after) step("what comes before", a);
    if (st.check) {
      step("the check address", st.check->url);
      step("the check state", st.check->state);
    }
  }
  return out;
}

// Stops at the first fault and returns a sentence naming it. The id is tested first because the
// later sentences print it without quotes.
Status GuardCopy(const PlanCopy& c) {
  const std::string_view here = platform::kWords.this_machine;
  if (!isPlanID(c.id)) {
    return Fail(copyFault(fmt::format("a plan copy names {}, which is not a plan id", Quote(c.id))));
  }
  if (c.steps.size() > kMaxCopySteps) {
    return Fail(copyFault(fmt::format("plan {}'s copy carries {} steps, and at most {} leave {}",
                                      c.id, c.steps.size(), kMaxCopySteps, here)));
  }
  if (c.steps_more < 0) {
    return Fail(copyFault(fmt::format("plan {}'s copy says {} steps were left out, which is not a count",
                                      c.id, c.steps_more)));
  }
  if (const size_t size = copySize(c); size > kMaxCopyBytes) {
    return Fail(copyFault(fmt::format("plan {}'s copy is {} bytes, and at most {} leave {}", c.id,
                                      size, kMaxCopyBytes, here)));
  }
  for (const copyGuarded& g : everyCopyString(c)) {
    const inspectAnswer a = inspectAt(g.v, g.limit);
    if (a.fault != textFault::kNone) return Fail(copyFault(fmt::format("{} {}", g.label, a.why)));
  }
  auto badMark = [](const std::map<std::string, std::string>& marks)
      -> const std::pair<const std::string, std::string>* {
    for (const auto& mark : marks) {
      if (!oneOf(kLeftOutFields, mark.first) || !oneOf(kLeftOutReasons, mark.second)) return &mark;
    }
    return nullptr;
  };
  for (const PlanCopyStep& st : c.steps) {
    if (!isStepKey(st.key) || !isStepKind(st.kind) ||
        !oneOf(kStepWords, st.state)) {
      return Fail(copyFault(
          fmt::format("plan {}'s copy has a step {} that is not a step", c.id, Quote(st.key))));
    }
    // An empty address is fine, since a check may carry only a state.
    if (st.check && !st.check->url.empty() && !PublicAddress(st.check->url)) {
      return Fail(copyFault(fmt::format("plan {}'s step {} names an address that is not public https",
                                        c.id, st.key)));
    }
    if (const auto* mark = badMark(st.left_out)) {
      return Fail(copyFault(fmt::format("plan {}'s step {} marks {} as {}, which is not a field and a reason",
                                        c.id, st.key, Quote(mark->first), Quote(mark->second))));
    }
  }
  if (const auto* mark = badMark(c.left_out)) {
    return Fail(copyFault(fmt::format("plan {}'s copy marks {} as {}, which is not a field and a reason",
                                      c.id, Quote(mark->first), Quote(mark->second))));
  }
  return Ok();
}

// Each dropped row takes its copy along and moves its tally. If the table holds 5 blanked texts
// and 3 belong to this row, it ends at 2, with one more plan under NotSentPlanFull, so nothing is
// counted twice.
void shedPlans(Summary& s, SummaryPlansLeftOut& left_out, notSentTable& table,
               const std::map<std::string, int64_t>& texts_left_out) {
  shedRows(s, &Summary::plans, [&](const SummaryPlan& row) {
    s.copies.erase(row.id);
    if (auto it = texts_left_out.find(row.id); it != texts_left_out.end()) {
      table[NotSentPlanText] -= it->second;
    }
    ++left_out.full;
    ++table[NotSentPlanFull];
  });
}

}  // namespace kesh::team
