/*
 * Picks one plan's strip facts out of the shared strips file and uses them twice: mixed into the
 * plan row's hash, and laid out as the strips section of the plan detail. Both paths start at
 * planStripsInOf, so a plan without facts keeps its plain hash and also gets no section. The
 * section is built by walking the plan's events in order and handing each reached milestone the
 * next unused row or miss of its step.
 */
#include "planview/strips.h"

#include <fmt/format.h>

#include <deque>

#include "base/hash.h"
#include "base/path.h"
#include "base/strings.h"
#include "planview/event_data.h"
#include "planview/plan_row.h"
#include "strips/words.h"

namespace kesh::planview {

namespace {


// Copies the list, and gives an empty one for a plan the map does not hold.
template <class T>
std::vector<T> stripListOf(const std::map<std::string, std::vector<T>>& m, const std::string& plan) {
  auto it = m.find(plan);
  return it == m.end() ? std::vector<T>{} : it->second;
}

}  // namespace

// A plan the file does not mention still gets facts, with empty lists and Kept 0. That lets
// planStripsOf say that no strip has been drawn yet.
std::optional<planStripsIn> planStripsInOf(const stripsFacts& f, const work::PlanView& v) {
  if (!f.file || !f.file->ok) return std::nullopt;
  if (v.Plan.State == "draft" || v.Plan.State == "stopped") return std::nullopt;
  planStripsIn in;
  in.Rows = stripListOf(f.file->rows, v.Plan.ID);
  in.Missed = stripListOf(f.file->missed, v.Plan.ID);
  if (auto it = f.file->kept.find(v.Plan.ID); it != f.file->kept.end()) in.Kept = it->second;
  in.Cap = f.set.Cap;
  in.NoCodex = f.noCodex;
  in.Done = v.Done;
  return in;
}

std::string planRowHashWithStrips(const std::string& rowHash, const work::PlanView& v, const stripsFacts& f) {
  std::optional<planStripsIn> in = planStripsInOf(f, v);
  if (!in) return rowHash;
  std::string bytes = rowHash;
  bytes.push_back('\0');
  // If encoding fails, the partly built bytes are dropped and the plain row hash is returned.
  if (Status st = json::EncodeTo(bytes, *in); !st) return rowHash;
  return Sha256Hex(bytes);
}

std::string stripDrawn(const strips::Row& r) {
  if (r.account == "chatgpt") return fmt::format("drawn under your ChatGPT plan · {} s", r.seconds);
  return fmt::format("drawn by Codex · {} s", r.seconds);
}

std::optional<wire::PlanStrips> planStripsOf(const stripsFacts& f, const work::PlanView& v, const TimeZone* zone) {
  std::optional<planStripsIn> in = planStripsInOf(f, v);
  if (!in) return std::nullopt;
  // A named local, so that the reference below has something to bind to for the whole function.
  const TimeZone utc = TimeZone::UTC();
  const TimeZone& loc = zone != nullptr ? *zone : utc;

  // A live step's title wins over a removed one's of the same key.
  std::map<std::string, std::string> titles;
  for (const work::StepView& s : v.Steps) {
    auto [it, fresh] = titles.try_emplace(s.Step.Key, s.Step.Title);
    if (!fresh && !s.Step.RemovedAt) it->second = s.Step.Title;
  }
  // The queues hold pointers into in's vectors, which must not be resized while the queues are in
  // use.
  std::map<std::string, std::deque<const strips::Row*>> rows;
  for (const strips::Row& r : in->Rows) rows[r.step].push_back(&r);
  std::map<std::string, std::deque<const strips::Miss*>> misses;
  for (const strips::Miss& m : in->Missed) misses[m.step].push_back(&m);

  wire::PlanStrips out;
  out.folder = path::Join(f.stateDir, strips::kStripsFolder);
  bool reached = false;
  // An index and not a pointer, because push_back can move the milestones.
  std::optional<size_t> latest;
  for (const work::PlanEvent& e : v.Events) {
    if (e.Kind != "reached") continue;
    const std::string step = eventDataText(e.Data, "step");
    if (step.empty()) continue;
    reached = true;
    auto t = titles.find(step);
    const std::string title = t != titles.end() && !t->second.empty() ? t->second : step;
    const std::string day = planDay(e.At, loc);
    wire::PlanStripRow row{.step = step, .title = title, .caption = title + " · " + day};
    // Rows go before misses. With rows k=1 and k=2 for m1, its first reach shows k=1, its second
    // k=2, and a third falls through to the misses.
    if (std::deque<const strips::Row*>& group = rows[step]; !group.empty()) {
      const strips::Row& r = *group.front();
      group.pop_front();
      row.picture = wire::PlanStripPicture{
          .path = r.file, .seconds = r.seconds, .session = r.session, .reached = "· reached " + day,
          .drawn = stripDrawn(r)};
      latest = out.milestones.size();
      out.milestones.push_back(std::move(row));
    } else if (std::deque<const strips::Miss*>& group = misses[step]; !group.empty()) {
      const strips::Miss& m = *group.front();
      group.pop_front();
      std::string sentence = strips::NoStrip(m);
      // The miss is already used up here, so the step's next reach gets the one after it.
      if (sentence.empty()) continue;
      row.no_strip = std::move(sentence);
      out.milestones.push_back(std::move(row));
    }
  }
  if (latest) out.milestones[*latest].latest = true;
  if (!out.milestones.empty()) {
    out.count = fmt::format("{} of {} drawn", in->Kept, in->Cap);
    if (in->Kept >= in->Cap) out.count += " · later milestones draw no strip";
    return out;
  }
  // An unfinished plan that reached a step with nothing to list still gets a section, with neither
  // a count nor an empty sentence.
  if (in->Done) return std::nullopt;
  if (!reached) out.empty = std::string(in->NoCodex ? kStripsEmptyNoCodex : kStripsEmptyFirst);
  return out;
}

}  // namespace kesh::planview
