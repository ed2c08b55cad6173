#include "issuesync/create.h"

#include <fmt/format.h>

#include "base/strings.h"
#include "issuesync/host.h"
#include "issuesync/issue_link.h"
#include "issuesync/send_context.h"
#include "platform/team_machine.h"
#include "work/mirror/issue_body.h"
#include "work/mirror/issue_claims.h"
#include "work/core/repository.h"
#include "work/verbs.h"

namespace kesh::issuesync {

namespace {

constexpr std::string_view kCreateMarkerStart = "<!-- kesh:task key=";

}  // namespace

bool labelLookOf(std::string_view label, std::string& color, std::string& description) {
  for (const labelLook& l : mirrorLabelLooks) {
    if (l.name == label) {
      color = l.color;
      description = l.description;
      return true;
    }
  }
  if (label.starts_with(kAgentLabelPrefix)) {
    color = kNamedLabelColor;
    description = fmt::format("Work for the {} agent", label.substr(kAgentLabelPrefix.size()));
    return true;
  }
  if (label.starts_with(kRepoLabelPrefix)) {
    color = kNamedLabelColor;
    description = fmt::format("Work in the {} repository", label.substr(kRepoLabelPrefix.size()));
    return true;
  }
  return false;
}

std::string issueBody(const work::TaskDetail& td, std::string_view marker) {
  return work::IssueBodyText(td.Task.Summary, td.Task.Description, td.Task.Acceptance, td.Task.CreatedByAgent,
                             platform::MachineName(), marker);
}

std::vector<std::string> issueLabels(std::string_view agent, std::string_view repositoryKey, bool held,
                                     const std::vector<std::string>& keys) {
  std::vector<std::string> out{"kesh"};
  if (std::string_view a = TrimSpace(agent); !a.empty()) out.push_back(std::string(kAgentLabelPrefix) + std::string(a));
  // A task with no repository has no repository label to carry.
  if (std::string name = work::ShortRepositoryName(repositoryKey, keys); !TrimSpace(repositoryKey).empty() && !name.empty())
    out.push_back(std::string(kRepoLabelPrefix) + name);
  if (held) out.push_back("kesh:in-progress");
  return out;
}

Status outboxSend::ensureLabels(const Context& ctx, const std::vector<std::string>& labels) {
  std::vector<std::string> wanted;
  for (const labelLook& l : mirrorLabelLooks) wanted.emplace_back(l.name);
  for (const std::string& l : labels)
    if (l.starts_with(kAgentLabelPrefix) || l.starts_with(kRepoLabelPrefix)) wanted.push_back(l);
  issuePollMemory& mem = e->Mem().issuePoll;
  for (const std::string& l : wanted) {
    if (mem.labelEnsured(issueKey, l)) continue;
    std::string color, description;
    labelLookOf(l, color, description);
    Status s = call(ctx, [&] { return outputs::EnsureLabel()(ctx, issueKey, l, color, description); });
    if (!s) {
      mem.forgetEnsured(issueKey);
      return s;
    }
    mem.setLabelEnsured(issueKey, l);
  }
  return Ok();
}

markerFind outboxSend::findByMarker(const Context& ctx, const std::string& marker) {
  markerFind f;
  auto cached = st->FindCachedIssueByMarker(ctx, issueKey, marker);
  if (!cached) {
    f.status = Fail(std::move(cached).error());
    return f;
  }
  if (cached->has_value()) {
    f.issue = **cached;
    f.found = true;
    return f;
  }
  f.asked = true;
  outputs::IssueQuery q;
  q.Labels = {"kesh"};
  q.Page = 1;
  q.OpenOnly = false;
  q.NewestFirst = true;
  auto page = call(ctx, [&] { return outputs::AskIssuePage()(ctx, issueKey, q); });
  if (!page) {
    f.status = Fail(std::move(page).error());
    return f;
  }
  for (const outputs::CachedIssue& i : page->Issues) {
    if (i.Body.find(marker) != std::string::npos) {
      f.issue = i;
      f.found = true;
      break;
    }
  }
  return f;
}

reachAnswer outboxSend::create(const Context& ctx, const work::OutboxRow& row, const outboxPayload& p) {
  work::TaskDetail td;
  if (work == nullptr) return {false, Fail(makeSendError("the task could not be read: no work store is open", false))};
  if (Status s = work->Get(ctx, row.Task, td); !s)
    return {false, Fail(makeSendError("the task could not be read: " + s.error().text(), false))};
  auto linked = st->IssueOf(ctx, row.Task);
  if (!linked) return {false, Fail(std::move(linked).error())};

  bool reached = false;
  work::IssueLink link;
  if (linked->has_value()) {
    link = **linked;
  } else {
    if (!work::wellFormedMarkerKey(p.MarkerKey))
      return {false, Fail(makeSendError("the queued create carries no marker key", true))};
    const std::string marker = work::TaskMarker(p.MarkerKey, td.Task.Repository);
    markerFind found = findByMarker(ctx, std::string(kCreateMarkerStart) + p.MarkerKey);
    reached = found.asked;
    if (!found.status) return {reached, found.status};
    outputs::CachedIssue issue;
    std::string title, body;
    if (found.found) {
      issue = found.issue;
      title = issue.Title;
      body = issue.Body;
    } else {
      const std::vector<std::string> labels =
          issueLabels(td.Task.Assignment, work::RepositoryKey(td.Task.Repository), false, keys);
      if (Status s = ensureLabels(ctx, labels); !s) return {true, s};
      title = td.Task.Title;
      body = issueBody(td, marker);
      auto opened = call(ctx, [&] {
        return outputs::CreateIssue()(ctx, issueKey, outputs::IssueDraft{title, body, labels});
      });
      reached = true;
      if (!opened) {
        e->Mem().issuePoll.forgetEnsured(issueKey);
        return {true, Fail(std::move(opened).error())};
      }
      issue = *opened;
    }
    link = linkToIssue(issueKey, issue, now);
    link.LinkedAt = now;
    link.WordsTitle = title;
    link.WordsBody = body;
    link.WordsUpdatedAt = issue.UpdatedAt;
    if (Status s = st->LinkIssue(WithoutCancel(ctx), row.Task, link); !s) {
      return {reached, Fail(makeSendError(fmt::format("issue #{} was opened but could not be linked here: {}",
                                                      issue.Number, s.error().text()),
                                          false))};
    }
  }
  issueKey = link.Key;

  for (auto a = td.Attempts.rbegin(); a != td.Attempts.rend(); ++a) {
    if (a->EndedAt.has_value()) continue;
    return {true, publishClaim(ctx, row, link.Number, td.Task.Assignment, *a)};
  }
  return {reached, Ok()};
}

}  // namespace kesh::issuesync
