/*
 * Holds the JSON tables for the team page's three sections, the check for teammates' plan row ids,
 * and the writers behind the steady change key. A table pairs each struct member with its JSON
 * key, and the codec lines at the end build on those tables. The WriteSteady functions write the
 * same records through the tables but replace the values that move with the clock, straight into
 * the writer and without first copying the record. A member added to a struct needs an entry in
 * its table to reach the JSON.
 */
#include "wire/team_sections.h"

#include <string>

#include "wire/internal/plan_row_table.h"
#include "wire/internal/steady_write.h"
#include "wire/internal/team_key.h"

namespace kesh::wire {

namespace {

// Plain ASCII ranges, so the answer does not depend on the locale and every byte of a multi-byte
// UTF-8 character is refused.
bool rowAlnum(char c) {
  return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9');
}

}  // namespace

// Splits at the first two slashes and checks each part by itself. A further slash needs no test of
// its own: it lands in the plan part and fails there, as in "ana/m/P-1/x", whose plan part is
// "P-1/x".
bool ValidTeamPlanRow(std::string_view row) {
  const size_t a = row.find('/');
  if (a == std::string_view::npos) return false;
  const size_t b = row.find('/', a + 1);
  if (b == std::string_view::npos) return false;
  const std::string_view login = row.substr(0, a);
  const std::string_view machine = row.substr(a + 1, b - a - 1);
  const std::string_view plan = row.substr(b + 1);
  // The empty test has to come first, since login[0] is read right after it. The limit of 39
  // counts the leading letter or digit plus 38 more characters.
  if (login.empty() || login.size() > 39 || !rowAlnum(login[0])) return false;
  for (char c : login)
    if (!rowAlnum(c) && c != '-') return false;
  if (machine.empty() || machine.size() > 128) return false;
  for (char c : machine)
    if (!rowAlnum(c) && c != '_' && c != '.' && c != ':' && c != '-') return false;
  // Length 3 to 20 is "P-" plus 1 to 18 digits, and 18 digits always fit an int64_t. The lower
  // bound also rules out a bare "P-", which the digit loop would let through because it would have
  // nothing to look at.
  if (plan.size() < 3 || plan.size() > 20 || !plan.starts_with("P-")) return false;
  for (char c : plan.substr(2))
    if (c < '0' || c > '9') return false;
  return true;
}

KESH_JSON_RECORD(TeamPlansRecent,
    KESH_F(label, "label"),
    KESH_F(rows, "rows"));

KESH_JSON_RECORD(TeamPlansPicker,
    KESH_F(label, "label"),
    KESH_F(everyone, "everyone"),
    KESH_F(find, "find"),
    KESH_F(back, "back"));

KESH_JSON_RECORD(TeamPlansHidden,
    KESH_F(count, "count"),
    KESH_F(sentence, "sentence"),
    KESH_F(show, "show"),
    KESH_F(hide_again, "hide_again"),
    KESH_F(rows, "rows"));

KESH_JSON_RECORD(TeamPlansFilter,
    KESH_F(label, "label"),
    KESH_F(on, "on"),
    KESH_F(end_line, "end_line", json::kOmitEmpty),
    KESH_F(empty_line, "empty_line", json::kOmitEmpty),
    KESH_F(show_all, "show_all"));

// The inlined plan puts its keys directly into this object, ahead of the team's own, so a key
// added here must not repeat one of PlanRow's.
KESH_JSON_RECORD(TeamPlanRow,
    KESH_INLINE(plan),
    KESH_F(row, "row"),
    KESH_F(mac, "mac"),
    KESH_F(machine, "machine"),
    KESH_F(mark, "mark"),
    KESH_F(as_of, "as_of", json::kOmitEmpty),
    KESH_F(gone, "gone", json::kOmitEmpty),
    KESH_F(last_copy, "last_copy", json::kOmitEmpty),
    KESH_F(who, "who"),
    KESH_F(hidden, "hidden", json::kOmitEmpty),
    KESH_F(back_line, "back_line", json::kOmitEmpty));

KESH_JSON_RECORD(TeamPlanGroup,
    KESH_F(login, "login"),
    KESH_F(name, "name"),
    KESH_F(line, "line"),
    KESH_F(rows, "rows"),
    KESH_F(withheld, "withheld", json::kOmitEmpty),
    KESH_F(plans, "plans"),
    KESH_F(shown, "shown"),
    KESH_F(more, "more", json::kOmitEmpty),
    KESH_F(picker_line, "picker_line", json::kOmitEmpty),
    KESH_F(picked_line, "picked_line", json::kOmitEmpty),
    KESH_F(folded, "folded", json::kOmitEmpty));

KESH_JSON_RECORD(TeammatePlans,
    KESH_F(label, "label"),
    KESH_F(note, "note"),
    KESH_F(count, "count"),
    KESH_F(count_line, "count_line", json::kOmitEmpty),
    KESH_F(recent, "recent", json::kOmitEmpty),
    KESH_F(by_person_label, "by_person_label", json::kOmitEmpty),
    KESH_F(picker, "picker", json::kOmitEmpty),
    KESH_F(more_people, "more_people", json::kOmitEmpty),
    KESH_F(hidden, "hidden", json::kOmitEmpty),
    KESH_F(filter, "filter", json::kOmitEmpty),
    KESH_F(groups, "groups"),
    KESH_F(none, "none", json::kOmitEmpty));

KESH_JSON_RECORD(TeamIssue,
    KESH_F(number, "number"),
    KESH_F(url, "url", json::kOmitEmpty),
    KESH_F(repo, "repo", json::kOmitEmpty));

KESH_JSON_RECORD(TeamNotTakenAuthor,
    KESH_F(login, "login"),
    KESH_F(agent, "agent", json::kOmitEmpty),
    KESH_F(mac, "mac", json::kOmitEmpty));

KESH_JSON_RECORD(TeamWordPart,
    KESH_F(text, "text"),
    KESH_F(machine, "machine", json::kOmitEmpty));

// age_s goes out as it stands here; only WriteSteadyNotTaken replaces it, for the change key.
KESH_JSON_RECORD(TeamNotTaken,
    KESH_F(key, "key"),
    KESH_F(issue, "issue", json::kOmitEmpty),
    KESH_F(title, "title"),
    KESH_F(agent, "agent", json::kOmitEmpty),
    KESH_F(author, "author"),
    KESH_F(age_s, "age_s"),
    KESH_F(summary, "summary", json::kOmitEmpty),
    KESH_F(repo, "repo"),
    KESH_F(tag, "tag", json::kOmitEmpty),
    KESH_F(byline, "byline"),
    KESH_F(filed, "filed"));

// by_state is a std::map, so its entries are walked in sorted order and equal counts give equal
// text whatever order they were filled in.
KESH_JSON_RECORD(TeamSentCount,
    KESH_F(total, "total"),
    KESH_F(by_state, "by_state"));

KESH_JSON_RECORD(TeamSentRef,
    KESH_F(repo, "repo"),
    KESH_F(id, "id"));

KESH_JSON_RECORD(TeamSentRepoCount,
    KESH_F(id, "id"),
    KESH_F(name, "name"),
    KESH_F(count, "count"));

KESH_JSON_RECORD(TeamSentBlock,
    KESH_F(name, "name"),
    KESH_F(contents, "contents"),
    KESH_F(count, "count"),
    KESH_F(of, "of", json::kOmitEmpty),
    KESH_F(by_repository, "by_repository", json::kOmitEmpty),
    KESH_F(reason, "reason", json::kOmitEmpty),
    KESH_F(rule, "rule", json::kOmitEmpty),
    KESH_F(note, "note", json::kOmitEmpty),
    KESH_F(label, "label", json::kOmitEmpty));

KESH_JSON_RECORD(TeamSentRow,
    KESH_F(block, "block"),
    KESH_F(id, "id"),
    KESH_F(text, "text"),
    KESH_F(agent, "agent"),
    KESH_F(state, "state"));

KESH_JSON_RECORD(TeamSentOverview,
    KESH_F(text, "text"),
    KESH_F(tier_label, "tier_label"),
    KESH_F(calls_today, "calls_today"),
    KESH_F(ceiling, "ceiling"));

KESH_JSON_RECORD(TeamSent,
    KESH_F(agents, "agents", json::kAlwaysArray),
    KESH_F(root_tasks, "root_tasks"),
    KESH_F(refs, "refs", json::kAlwaysArray),
    KESH_F(not_sent, "not_sent", json::kOmitEmpty),
    KESH_F(summaries, "summaries", json::kOmitEmpty),
    KESH_F(closing, "closing"),
    KESH_F(blocks, "blocks"),
    KESH_F(rows, "rows"),
    KESH_F(cadence, "cadence"),
    KESH_F(never_sent, "never_sent"),
    KESH_F(overview, "overview", json::kOmitEmpty));

namespace internal {

// Works from the inside out: row rewrites one plan row, group applies row to a person's rows, and
// the last call applies group to every person. Members not named in a Set keep their real values,
// so a new mark or title still moves the key.
void WriteSteadyPlans(json::Writer& w, const TeammatePlans& v) {
  auto row = [](json::Writer& w, const TeamPlanRow& r) {
    WriteWith(w, r,
              Set(&TeamPlanRow::as_of,
                  [](const TeamPlanRow& r) { return r.as_of.empty() ? std::string() : "stale"; }),
              // A row in motion says what it is doing; any other row's line
              // is words around its state and its age.
              Set(&PlanRow::state_line, [](const PlanRow& p) {
                // For a row not in motion the state stands in for the whole line, so a change of
                // wording under the same state leaves the key as it was.
                return p.state == "in_motion" ? p.state_line : p.state;
              }));
  };
  auto group = [&](json::Writer& w, const TeamPlanGroup& g) {
    WriteWith(w, g, Each(&TeamPlanGroup::rows, row));
  };
  WriteWith(w, v, Each(&TeammatePlans::groups, group));
}

// The age is the only value replaced; a new title, author or summary still shows in the key.
void WriteSteadyNotTaken(json::Writer& w, const TeamNotTaken& v) {
  WriteWith(w, v, Zero(&TeamNotTaken::age_s));
}

// Two texts carry an age inside their wording, so they are blanked whole instead of having a
// number zeroed. A change to a block's note or to the overview's tier_label alone therefore does
// not move the key, while counts, reasons and calls_today still do.
void WriteSteadySent(json::Writer& w, const TeamSent& v) {
  WriteWith(w, v,
            Each(&TeamSent::overview,
                 [](json::Writer& w, const TeamSentOverview& o) {
                   WriteWith(w, o, Zero(&TeamSentOverview::tier_label));
                 }),
            Each(&TeamSent::blocks, [](json::Writer& w, const TeamSentBlock& b) {
              WriteWith(w, b, Zero(&TeamSentBlock::note));
            }));
}

}  // namespace internal

}  // namespace kesh::wire

// These lines stand at global scope, after the namespace is closed, like their KESH_WIRE_CODEC
// partners in the header. A new record needs all three: its table above, the header line and a
// line here.
KESH_WIRE_CODEC_BY_TABLE(TeamPlansRecent);
KESH_WIRE_CODEC_BY_TABLE(TeamPlansPicker);
KESH_WIRE_CODEC_BY_TABLE(TeamPlansHidden);
KESH_WIRE_CODEC_BY_TABLE(TeamPlansFilter);
KESH_WIRE_CODEC_BY_TABLE(TeamPlanRow);
KESH_WIRE_CODEC_BY_TABLE(TeamPlanGroup);
KESH_WIRE_CODEC_BY_TABLE(TeammatePlans);
KESH_WIRE_CODEC_BY_TABLE(TeamIssue);
KESH_WIRE_CODEC_BY_TABLE(TeamNotTakenAuthor);
KESH_WIRE_CODEC_BY_TABLE(TeamWordPart);
KESH_WIRE_CODEC_BY_TABLE(TeamNotTaken);
KESH_WIRE_CODEC_BY_TABLE(TeamSentCount);
KESH_WIRE_CODEC_BY_TABLE(TeamSentRef);
KESH_WIRE_CODEC_BY_TABLE(TeamSentRepoCount);
KESH_WIRE_CODEC_BY_TABLE(TeamSentBlock);
KESH_WIRE_CODEC_BY_TABLE(TeamSentRow);
KESH_WIRE_CODEC_BY_TABLE(TeamSentOverview);
KESH_WIRE_CODEC_BY_TABLE(TeamSent);
