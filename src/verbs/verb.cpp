/*
 * Builds and edits the verb table and turns a handler's error into the line that is sent.
 * LineError attaches a topic and id to an error as a detail, and ErrorLineOf looks for that detail
 * before falling back to the verb and the id in the request line. The table's setters replace
 * parts of an entry already added, so Add has to come first.
 */
#include "verbs/verb.h"

#include <memory>

#include "base/json_record.h"
#include "wire/envelope.h"
#include "wire/records.h"

namespace kesh::verbs {

Error LineError(std::string topic, std::string sentence, wire::RequestID id) {
  auto d = std::make_shared<ErrorLineTo>();
  d->topic = std::move(topic);
  d->id = std::move(id);
  return Error(Code::kInvalidArgument, std::move(sentence)).WithDetail(std::move(d));
}

Error BadRequest(const Error& why) { return LineError("", "bad request: " + why.text()); }

wire::RequestID LineID(std::string_view line) {
  return wire::DecodeLine<wire::Correlated>(line).value_or(wire::Correlated{}).id;
}

std::string ErrorLineOf(const Error& err, std::string_view verb, std::string_view line, Time now) {
  // The detail wins even when its topic and id are empty, which is how a bad request gets a line
  // with neither. The text still comes from the outer error, so added context is kept.
  if (const ErrorLineTo* to = As<ErrorLineTo>(err)) {
    return wire::ErrorLine(now, to->topic, err.text(), to->id);
  }
  return wire::ErrorLine(now, verb, err.text(), LineID(line));
}

Status Table::Add(Entry e) {
  // Copied first, since e is moved from below and the error text still needs the name.
  std::string name = e.name;
  if (!entries_.emplace(name, std::move(e)).second) {
    return Fail(Code::kAlreadyExists, "verbs: " + name + " is in the table already");
  }
  return Ok();
}

Status Table::SetHandler(std::string_view name, Handler h) {
  auto it = entries_.find(name);
  if (it == entries_.end()) {
    return Fail(Code::kNotFound, "verbs: no verb " + std::string(name) + " in the table");
  }
  it->second.handler = std::move(h);
  return Ok();
}

namespace {

// The shared lookup of the setters that fit one way of running. The pointer it gives stays good
// while other entries are added, as a std::map does not move its elements.
Result<Entry*> EntryRunning(std::map<std::string, Entry, std::less<>>& entries,
                            std::string_view name, Run run, std::string_view what) {
  auto it = entries.find(name);
  if (it == entries.end()) {
    return Fail(Code::kNotFound, "verbs: no verb " + std::string(name) + " in the table");
  }
  if (it->second.run != run) {
    return Fail(Code::kFailedPrecondition,
                "verbs: " + std::string(name) + " is not " + std::string(what));
  }
  return &it->second;
}

}  // namespace

Status Table::SetOnce(std::string_view name, OnceAction action, std::string lane) {
  KESH_ASSIGN_OR_RETURN(Entry * e, EntryRunning(entries_, name, Run::kOnce, "run once"));
  e->once = std::move(action);
  // The lane is replaced along with the action, so a call that leaves it out puts the verb back on
  // the reader.
  e->lane = std::move(lane);
  return Ok();
}

Status Table::SetUnclaimed(
    std::string_view name,
    std::function<std::optional<Result<std::string>>(std::string_view line)> fn) {
  KESH_ASSIGN_OR_RETURN(Entry * e, EntryRunning(entries_, name, Run::kOnce, "run once"));
  e->unclaimed = std::move(fn);
  return Ok();
}

Status Table::SetJobs(std::string_view name, std::vector<Job> jobs) {
  KESH_ASSIGN_OR_RETURN(Entry * e, EntryRunning(entries_, name, Run::kCoalesced, "coalesced"));
  e->jobs = std::move(jobs);
  return Ok();
}

const Entry* Table::Find(std::string_view name) const {
  auto it = entries_.find(name);
  return it == entries_.end() ? nullptr : &it->second;
}

std::vector<std::string> Table::Names() const {
  std::vector<std::string> out;
  out.reserve(entries_.size());
  for (const auto& [name, e] : entries_) out.push_back(name);
  return out;
}

}  // namespace kesh::verbs
