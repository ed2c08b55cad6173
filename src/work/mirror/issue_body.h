#pragma once
// Every text the issue mirror puts on GitHub and reads back to know its own
// work: the body of a mirrored issue (words, footer, hidden task marker),
// the size bound on bodies and comments, the hidden send marker of
// comments, and the hidden claim line. Writers and readers live in
// different places, so each shape has its writer and its reader here. Pure
// functions on text, safe for concurrent use; none fails, an unreadable
// text reads as nothing.

#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

namespace kesh::work {

// The most bytes GitHub takes for one issue body or comment.
inline constexpr size_t kIssueTextBound = 64000;
// What stands where a body was cut to fit the bound.
inline constexpr std::string_view kCutNotice = "The full words are in Kesh.";

// A task's words as read back from an issue body, each trimmed.
struct IssueBody {
  std::string Summary;      // before any recognised heading
  std::string Description;  // the "Description" section
  std::string Acceptance;   // the "Done when" section
  friend bool operator==(const IssueBody&, const IssueBody&) = default;
};

// One claim of a claim comment.
struct IssueClaim {
  int64_t CommentID = 0;  // 0 when not known
  std::string Machine;
  std::string Login;
  std::string Name;  // the Mac's human-readable name
  friend bool operator==(const IssueClaim&, const IssueClaim&) = default;
};

// body + separator + marker when that fits the bound; else the body cut at
// the start of a character, its trailing blanks dropped, then the cut
// notice between blank lines and the marker. Never longer than the bound
// (for a separator of at most 31 bytes and a short marker).
std::string BoundIssueText(std::string_view body, std::string_view marker, std::string_view separator);

// "<!-- kesh:task key=K repo=R cap=pickup -->", key first, " repo=" left
// out for a task without a repository (which leaves the marker naming none).
std::string TaskMarker(std::string_view key, std::string_view repository);
// "<!-- kesh:send key=K -->", put on every comment the mirror posts.
std::string SendMarker(std::string_view key);

// The body of a mirrored issue: the summary, "## Description" and "## Done
// when" sections (each left out when blank), the footer naming the filing
// agent ("a session" when none) and the Mac, then a newline and the task
// marker, bounded.
std::string IssueBodyText(std::string_view summary, std::string_view description, std::string_view acceptance,
                          std::string_view agent, std::string_view mac, std::string_view marker);

struct ParsedIssueBody {
  IssueBody Body;
  bool Structured = false;  // a recognised heading was found
  bool Truncated = false;   // the body carried the cut notice
};
// The words of an issue body without marker lines, cut notice or footer.
// Without a recognised heading the whole text is the description.
ParsedIssueBody ParseIssueBody(std::string_view body);

// 1 for a "Description" heading, 2 for "Done when" (two or three "#", a
// blank, any case, trailing "#" dropped), 0 for any other line.
int issueHeading(std::string_view line);

struct DescriptionShown {
  size_t Shown = 0;  // bytes of the trimmed description the body can hold
  bool Cut = false;  // the description does not fit whole
};
// How much of a description an issue body bounded as IssueBodyText bounds
// it shows, with the body's own marker (or a stand-in of the same shape).
DescriptionShown issueDescriptionShown(std::string_view summary, std::string_view description,
                                       std::string_view body);

// "\r\n" and then any other "\r" become "\n".
std::string NormaliseLineEnds(std::string_view text);
// NormaliseLineEnds, then trimmed.
std::string normWords(std::string_view text);
// Whether the two normWords forms are byte for byte equal.
bool SameWords(std::string_view a, std::string_view b);

// The fields of the last "<!-- kesh:task key=" ... "-->" of a body.
struct issueMarker {
  std::string key;
  std::string repo;
  std::string cap;
  std::string raw;  // "<!--" through "-->"
  friend bool operator==(const issueMarker&, const issueMarker&) = default;
};
// Nothing when the body has no marker, or a field (key, repo, cap, exact
// case) is repeated, empty or without "=", or repo and cap do not come
// together. A key alone reads, naming no repository.
std::optional<issueMarker> parseIssueMarker(std::string_view body);
// The repository key a readable marker names; "-" for a body holding the
// marker word without one; "" for a body without the marker word.
std::string issueMarkerRepository(std::string_view body);

// "<!-- kesh:claim machine=M login=L[ released][ name=N] -->": machine and
// login without blanks or "-->", the name last on one line (inner blanks
// kept). The comment id is not written.
std::string ClaimLine(const IssueClaim& claim, bool released);
struct ParsedClaim {
  IssueClaim Claim;  // CommentID 0
  bool Released = false;
};
// The first claim line of a comment body; nothing without one or without a
// login.
std::optional<ParsedClaim> ParseClaimLine(std::string_view body);

struct IssueFooter {
  std::string Agent;
  std::string Mac;
};
// The last "---\nFiled by A · M · via Kesh" line of a body; a Mac name that
// holds " · " comes back whole. Nothing for any other shape or no agent.
std::optional<IssueFooter> ParseIssueFooter(std::string_view body);

}  // namespace kesh::work
