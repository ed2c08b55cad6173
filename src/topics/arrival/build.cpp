/*
 * Makes the arrival topic in two steps. arrivalInputsLocked moves the sources into one set of
 * inputs and runs the time-limited reads of the work store; buildArrival then counts, sorts and
 * cuts those inputs into rows and sentences. arrivalNextFlip works on the same inputs, so it gives
 * the time at which buildArrival would start to show the view. A zero mark leads to an empty
 * topic, and a failed read to one that says so and lists nothing.
 */
#include "topics/arrival/build.h"

#include <algorithm>
#include <map>
#include <set>
#include <utility>

#include "base/context.h"
#include "base/log.h"
#include "outputs/row_queues.h"
#include "topics/arrival/looks.h"

namespace kesh::topics::arrival {
namespace {

using wire::ArrivalAgentWord;

constexpr std::string_view kCaveat = wire::kArrivalCaveat;

// "“" and "”" around a title.
std::string Quoted(std::string_view s) { return "\u201c" + std::string(s) + "\u201d"; }

// A verdict not named here is passed through as it is, so the relay sentence still has a word for
// it.
std::string VerdictWord(std::string_view v) {
  if (v == "approved") return "approved";
  if (v == "changes-requested") return "changes requested";
  return std::string(v);
}

// The caveat is set here so that the early returns of buildArrival, for no mark and for a failed
// read, carry it too.
wire::Arrival Empty() {
  wire::Arrival a;
  a.handled_without_you.caveat = std::string(kCaveat);
  return a;
}

// Answers by what gave them, plus relayed verdicts. The answer counts cover just the rows that
// were read, which may be fewer than the store's total.
struct HandledCounts {
  int64_t merge = 0, rule = 0, teammate = 0, relays = 0;
};

wire::ArrivalRow TaskRow(const arrivalInputs& in, const work::EndedRow& t) {
  return {.id = t.ID,
          .title = t.Title,
          .agent = t.Agent,
          .repositories = places::One(in.Rows.get(), t.Repository, "worked_in", Time{}),
          .at = t.At,
          .how = t.How};
}

// This text is the row's what, part of its sentence, and the tie-break when handled rows share a
// time.
std::string AskedOf(const work::AnsweredRow& r) { return ArrivalAgentWord(r.Agent) + "'s question on " + r.Task; }

// Sorts by Via as AnswerRow does, any value but "event" and "rule" being a teammate. The two must
// stay in step, or the lead would count an answer differently from what its row says.
void CountAnswer(const work::AnsweredRow& r, HandledCounts& n) {
  if (r.Via == "event") {
    ++n.merge;
  } else if (r.Via == "rule") {
    ++n.rule;
  } else {
    ++n.teammate;
  }
}

wire::ArrivalHandledRow AnswerRow(const arrivalInputs& in, const work::AnsweredRow& r, std::string asked) {
  wire::ArrivalHandledRow h{.what = asked,
                            .by = r.By,
                            .via = r.Via,
                            .task = r.Task,
                            .repositories = places::One(in.Rows.get(), r.Repository, "worked_in", Time{}),
                            .at = r.At};
  if (r.Via == "event") {
    h.url = r.URL;
    // Number "12" gives "the merge of #12"; an empty one gives "a merge".
    std::string merge = r.Number.empty() ? "a merge" : "the merge of #" + r.Number;
    h.sentence = ArrivalAgentWord(merge) + " answered " + asked + ", as " + ArrivalAgentWord(r.Agent) +
                 " said it would.";
  } else if (r.Via == "rule") {
    std::string rule = r.RuleID.empty() ? "a standing rule" : "your standing rule " + r.RuleID;
    h.sentence = ArrivalAgentWord(rule) + " answered " + asked + ".";
  } else {
    h.sentence = r.By + " answered " + asked + ".";
  }
  return h;
}

// Needs an output whose verdict is set; buildArrival picks relays just from outputs with a verdict
// and a non-empty reporter.
wire::ArrivalHandledRow RelayRow(const wire::Output& o, std::string what) {
  const std::string& title = o.title.empty() ? o.ref : o.title;
  return {.what = std::move(what),
          .by = o.verdict->reported_by,
          .via = "relay",
          .url = o.pr_url,
          .repositories = producedFor(o.repositories),
          .at = o.verdict->at,
          .sentence = ArrivalAgentWord(o.verdict->reported_by) + " relayed a verdict on " + Quoted(title) + ": " +
                      VerdictWord(o.verdict->verdict) + "."};
}

// A merged or announced output as far as choosing the kept rows needs it.
struct Pick {
  // The views and the pointer borrow from the inputs' outputs, so a pick must not outlive them.
  // Merged picks fill url and leave id empty, delivered ones the reverse.
  Time at;
  std::string_view id;
  std::string_view url;
  const wire::Output* o = nullptr;
};
// A handled row before it is made: a relayed verdict or an answer.
struct HandledPick {
  Time at;
  std::string what;
  // One of relay and answer is set and the other null; a set relay is what sends the pick to
  // RelayRow.
  const wire::Output* relay = nullptr;
  const work::AnsweredRow* answer = nullptr;
};

// The order and cut of cutRows over rows or picks (anything with at, id and
// url): only the kept ones are made into rows.
template <class T, class Make>
wire::ArrivalList Cut(std::vector<T> picks, const Make& make) {
  // Newest first, then by id and url, so that rows with equal times keep the same order from build
  // to build. Merged picks have no id, so their url decides.
  std::stable_sort(picks.begin(), picks.end(), [](const T& a, const T& b) {
    if (a.at != b.at) return a.at > b.at;
    if (a.id != b.id) return a.id < b.id;
    return a.url < b.url;
  });
  wire::ArrivalList out;
  // Counted before the cut, so the topic tells how many there were and not how many it sends.
  out.count = static_cast<int64_t>(picks.size());
  if (picks.size() > wire::kArrivalItemsSent) picks.resize(wire::kArrivalItemsSent);
  out.items.reserve(picks.size());
  for (T& p : picks) out.items.push_back(make(p));
  return out;
}

// Counts open questions asked at or after the mark. The same question can stand in live_questions
// and under an agent, so they are gathered in a set. One without an id is keyed by task and text
// with a zero byte between, which keeps "ab" + "c" apart from "a" + "bc".
int64_t NewQuestions(const wire::Work& w, Time mark) {
  std::set<std::string> seen;
  auto add = [&](const wire::Question& q) {
    if (q.answer || q.lost || q.asked_at < mark) return;
    seen.insert(q.id.empty() ? q.task + '\0' + q.question : q.id);
  };
  for (const auto& q : w.live_questions) add(q);
  for (const auto& a : w.agents) {
    for (const auto& q : a.questions) add(q);
  }
  return static_cast<int64_t>(seen.size());
}

}  // namespace

std::vector<wire::RowRepository> producedFor(const std::vector<wire::RowRepository>& list) {
  std::vector<wire::RowRepository> out = places::DistinctRepositories(list);
  for (auto& r : out) {
    r.relation = "produced_for";
    r.last.reset();
  }
  return out;
}

wire::ArrivalList cutRows(std::vector<wire::ArrivalRow> rows) {
  return Cut(std::move(rows), [](wire::ArrivalRow& r) { return std::move(r); });
}

// Names agents by how many kept rows they have, most first. The names are gathered in order of
// first appearance and the sort is stable, so ties keep that order: tasks by b and a, then a pull
// request by a, give a, b. Rows cut from the lists are not seen here, which is why buildArrival
// sets AgentsCut.
std::vector<std::string> arrivalAgentNames(const wire::ArrivalFinished& finished) {
  struct Seen {
    int64_t rows = 0;
    size_t first = 0;
  };
  std::map<std::string, Seen, std::less<>> by;
  std::vector<std::string> order;
  size_t pos = 0;
  for (const auto* list : {&finished.tasks, &finished.pull_requests, &finished.deliverables}) {
    for (const auto& r : list->items) {
      ++pos;
      if (r.agent.empty()) continue;
      auto [it, fresh] = by.try_emplace(r.agent, Seen{0, pos});
      if (fresh) order.push_back(r.agent);
      ++it->second.rows;
    }
  }
  std::stable_sort(order.begin(), order.end(), [&](const std::string& a, const std::string& b) {
    return by.find(a)->second.rows > by.find(b)->second.rows;
  });
  return order;
}

arrivalInputs arrivalInputsLocked(arrivalSources src, const Clock& clock) {
  arrivalInputs in;
  in.Now = src.Now;
  in.Mark = src.Mark;
  in.Threshold = LookThreshold(src.Threshold);
  in.Rows = std::move(src.Rows);
  in.Outputs = std::move(src.Outputs);
  in.Forge = std::move(src.Forge);
  in.HeldWork = std::move(src.Work);
  // With no mark there is no time to read from, so the work store is not asked.
  if (IsZero(in.Mark)) return in;
  if (!src.Recent) {
    in.TasksElsewhere = true;
    in.ReadErr = !src.WorkOpen;
    return in;
  }
  // A bound of zero or less becomes two seconds. Both reads share the one context: if the first
  // takes 1.5 of 2 seconds, the second has 0.5 left.
  Duration bound = src.ReadBound > Duration{} ? src.ReadBound : 2 * kSecond;
  auto [ctx, cancel] = WithTimeout(Context::Background(), bound, clock);
  if (auto ended = src.Recent->Ended(ctx, in.Mark, static_cast<int>(wire::kArrivalItemsSent)); ended) {
    in.Tasks = std::move(ended->Rows);
    in.TasksTotal = ended->Total;
  } else {
    Log("arrival: " + ended.error().text());
    // The answers are still read after this failure, but one failed read is enough for
    // buildArrival to drop both.
    in.ReadErr = true;
  }
  if (auto answered = src.Recent->AnsweredWithoutYou(ctx, in.Mark, src.Selves,
                                                     static_cast<int>(wire::kArrivalItemsSent));
      answered) {
    in.Answers = std::move(answered->Rows);
    in.AnswersTotal = answered->Total;
  } else {
    Log("arrival: " + answered.error().text());
    in.ReadErr = true;
  }
  cancel();
  return in;
}

// With a mark of 09:00 and a threshold of 30 minutes this gives 09:30 while now is 09:10. From
// 09:30 on it gives zero, since buildArrival's own check has passed by then and the clock has
// nothing more to change.
Time arrivalNextFlip(const arrivalInputs& in) {
  if (IsZero(in.Mark) || in.ReadErr) return Time{};
  Time flip = in.Mark + in.Threshold;
  return flip > in.Now ? flip : Time{};
}

wire::Arrival buildArrival(const arrivalInputs& in) {
  wire::Arrival a = Empty();
  if (IsZero(in.Mark)) return a;
  a.mark = in.Mark;
  // Returns before any count is filled in, so a partial read is not shown as if it were the whole.
  if (in.ReadErr) {
    a.lead = std::string(wire::kArrivalReadFailed);
    a.read_failed = true;
    return a;
  }

  a.finished.tasks.count = in.TasksTotal;
  for (const auto& t : in.Tasks) a.finished.tasks.items.push_back(TaskRow(in, t));

  // Rows are chosen over light picks and only the kept ones are made: a
  // board holds thousands of outputs and the topic sends twenty of each.
  std::vector<Pick> merged, delivered;
  std::vector<HandledPick> handled;
  // Urls already taken as merged, so that several outputs of one pull request make one row. The
  // set holds views into the outputs, not copies.
  std::set<std::string_view> counted;
  HandledCounts n;
  for (const auto& o : in.Outputs) {
    if (o.kind != "pull_request") {
      if (o.announced && !o.superseded && !outputs::RoutineMember(o) && o.created_at >= in.Mark) {
        delivered.push_back({o.created_at, o.id, {}, &o});
        // Reviews are counted among the outputs just taken as delivered, so one announced before
        // the mark adds none.
        if (outputs::InReview(o)) ++a.new_.reviews;
      }
    } else {
      std::string_view url = o.pr_url.empty() ? o.ref : o.pr_url;
      if (!url.empty() && !counted.contains(url) && in.Forge) {
        auto answer = in.Forge(url);
        // The forge's answer decides, not the output's own fields; a merge with no known time is
        // left out because it cannot be placed after the mark.
        if (answer && answer->State == "merged" && !IsZero(answer->ChangedAt) && answer->ChangedAt >= in.Mark) {
          merged.push_back({answer->ChangedAt, {}, url, &o});
          counted.insert(url);
        }
      }
    }
    // Stands outside the branches on kind, so a verdict relayed on a pull request counts as well,
    // merged or not.
    if (o.verdict && !o.verdict->reported_by.empty() && o.verdict->at >= in.Mark) {
      handled.push_back({o.verdict->at, "the verdict on " + Quoted(o.title.empty() ? o.ref : o.title), &o, nullptr});
      ++n.relays;
    }
  }
  a.finished.pull_requests = Cut(std::move(merged), [](const Pick& p) {
    return wire::ArrivalRow{.url = std::string(p.url),
                            .title = p.o->title,
                            .agent = p.o->agent.value_or(""),
                            .repositories = p.o->repositories,
                            .at = p.at,
                            .how = "merged"};
  });
  a.finished.deliverables = Cut(std::move(delivered), [](const Pick& p) {
    return wire::ArrivalRow{.id = p.o->id,
                            .title = p.o->title,
                            .agent = p.o->agent.value_or(""),
                            .repositories = producedFor(p.o->repositories),
                            .at = p.at,
                            .how = "announced"};
  });
  auto& f = a.finished;
  f.total = f.tasks.count + f.pull_requests.count + f.deliverables.count;
  f.line = wire::ArrivalFinishedLine(f.tasks.count, f.pull_requests.count, f.deliverables.count);

  // in.Work is used when set, the held work topic otherwise; with neither, the question count
  // keeps its default.
  if (const wire::Work* w = in.Work ? &*in.Work : in.HeldWork.get()) a.new_.questions = NewQuestions(*w, in.Mark);
  a.new_.line = wire::ArrivalNewLine(a.new_.questions, a.new_.reviews);

  for (const auto& r : in.Answers) {
    handled.push_back({r.At, AskedOf(r), nullptr, &r});
    CountAnswer(r, n);
  }
  std::stable_sort(handled.begin(), handled.end(), [](const HandledPick& x, const HandledPick& y) {
    if (x.at != y.at) return x.at > y.at;
    return x.what < y.what;
  });
  // Uses the store's total and not the number of rows read: 30 answers of which 20 were read, plus
  // 3 relays, give 33.
  a.handled_without_you.count = in.AnswersTotal + n.relays;
  if (handled.size() > wire::kArrivalItemsSent) handled.resize(wire::kArrivalItemsSent);
  for (HandledPick& h : handled) {
    a.handled_without_you.items.push_back(h.relay ? RelayRow(*h.relay, std::move(h.what))
                                                  : AnswerRow(in, *h.answer, std::move(h.what)));
  }

  wire::ArrivalCounts c;
  c.Agents = arrivalAgentNames(f);
  // Names come from kept rows alone, so a list holding fewer rows than its count, say 20 of 25,
  // may hide an agent, and the lead is told so.
  c.AgentsCut = f.tasks.items.size() < static_cast<size_t>(f.tasks.count) ||
                f.pull_requests.items.size() < static_cast<size_t>(f.pull_requests.count) ||
                f.deliverables.items.size() < static_cast<size_t>(f.deliverables.count);
  c.Tasks = f.tasks.count;
  c.PullRequests = f.pull_requests.count;
  c.Deliverables = f.deliverables.count;
  c.TasksElsewhere = in.TasksElsewhere;
  c.Relayed = n.relays;
  // The split by merge, rule and teammate is known just for the rows read. When 20 of 30 were
  // read, the lead gets the plain total of 30 instead of parts that add up to 20.
  if (static_cast<int64_t>(in.Answers.size()) < in.AnswersTotal) {
    c.Answered = in.AnswersTotal;
  } else {
    c.ByMerge = n.merge;
    c.ByRule = n.rule;
    c.ByTeammate = n.teammate;
  }
  a.lead = wire::ArrivalLead(c);

  int64_t in_view = a.new_.questions + f.total + a.new_.reviews + a.handled_without_you.count;
  // Needs something to show and an absence that has reached the threshold. The >= has to agree
  // with arrivalNextFlip, so that the rebuild at the flip time finds the view showing.
  a.show = in_view > 0 && in.Now - in.Mark >= in.Threshold;
  return a;
}

}  // namespace kesh::topics::arrival
