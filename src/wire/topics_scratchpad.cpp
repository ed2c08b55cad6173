#include "wire/topics_scratchpad.h"

#include <utility>

#include "wire/internal/encode_key.h"
#include "wire/snapshot.h"

namespace kesh::wire {

KESH_JSON_RECORD(ScratchpadSource,
    KESH_F(kind, "kind"),
    KESH_F(label, "label"),
    KESH_F(session, "session", json::kOmitEmpty),
    KESH_F(tool_use_id, "tool_use_id", json::kOmitEmpty),
    KESH_F(task, "task", json::kOmitEmpty),
    KESH_F(pr, "pr", json::kOmitEmpty),
    KESH_F(url, "url", json::kOmitEmpty));

KESH_JSON_RECORD(ScratchpadCheck,
    KESH_F(text, "text"),
    KESH_F(at, "at", kTime),
    KESH_F(failed, "failed"));

KESH_JSON_RECORD(ScratchpadRepeats,
    KESH_F(times, "times"),
    KESH_F(since, "since", kTime),
    KESH_F(line, "line"));

KESH_JSON_RECORD(ScratchpadJudged,
    KESH_F(by, "by"),
    KESH_F(model, "model"),
    KESH_F(confidence, "confidence"),
    KESH_F(at, "at", kTime));

KESH_JSON_RECORD(ScratchpadPinWords,
    KESH_F(by, "by"),
    KESH_F(words, "words"),
    KESH_F(ends, "ends"),
    KESH_F(line, "line"));

KESH_JSON_RECORD(ScratchpadItem,
    KESH_F(id, "id"),
    KESH_F(kind, "kind"),
    KESH_F(headline, "headline"),
    KESH_F(words, "words"),
    KESH_F(said_by, "said_by"),
    KESH_F(source, "source"),
    KESH_F(check, "check"),
    KESH_F(first_seen, "first_seen", kTime),
    KESH_F(new_, "new"),
    KESH_F(older_than_window, "older_than_window"),
    KESH_F(older_note, "older_note"),
    KESH_F(repeats, "repeats"),
    KESH_F(group, "group", json::kOmitEmpty),
    KESH_F(may_be_kept_by, "may_be_kept_by", json::kOmitEmpty),
    KESH_F(judged, "judged"),
    KESH_F(actions, "actions", json::kAlwaysArray),
    KESH_F(pin, "pin"),
    KESH_F(above_fold, "above_fold"),
    KESH_F(worth, "worth"));

KESH_JSON_RECORD(ScratchpadWaiting,
    KESH_F(id, "id"),
    KESH_F(source, "source"),
    KESH_F(words, "words"),
    KESH_F(first_seen, "first_seen", kTime),
    KESH_F(new_, "new"),
    KESH_F(older_than_window, "older_than_window"),
    KESH_F(older_note, "older_note"),
    KESH_F(check, "check"),
    KESH_F(repeats, "repeats"),
    KESH_F(may_be_kept_by, "may_be_kept_by", json::kOmitEmpty),
    KESH_F(actions, "actions", json::kAlwaysArray));

KESH_JSON_RECORD(ScratchpadLeft,
    KESH_F(line, "line"),
    KESH_F(at, "at", kTime));

KESH_JSON_RECORD(ScratchpadSection,
    KESH_F(kind, "kind"),
    KESH_F(title, "title"),
    KESH_F(count, "count"),
    KESH_F(waiting_count, "waiting_count"),
    KESH_F(waiting_note, "waiting_note"),
    KESH_F(waiting_more, "waiting_more"),
    KESH_F(waiting, "waiting", json::kAlwaysArray),
    KESH_F(items, "items", json::kAlwaysArray),
    KESH_F(more, "more"),
    KESH_F(left, "left", json::kAlwaysArray));

KESH_JSON_RECORD(ScratchpadKept,
    KESH_F(id, "id"),
    KESH_F(headline, "headline"),
    KESH_F(kept_by, "kept_by"),
    KESH_F(line, "line"),
    KESH_F(judged, "judged"),
    KESH_F(at, "at", kTime));

KESH_JSON_RECORD(ScratchpadFold,
    KESH_F(shown, "shown"),
    KESH_F(more, "more"),
    KESH_F(more_note, "more_note"),
    KESH_F(not_needed_note, "not_needed_note"));

KESH_JSON_RECORD(ScratchpadKeptFold,
    KESH_F(shown, "shown"),
    KESH_F(more, "more"),
    KESH_F(note, "note"),
    KESH_F(more_note, "more_note"));

KESH_JSON_RECORD(ScratchpadTotal,
    KESH_F(text, "text"),
    KESH_F(check, "check"));

KESH_JSON_RECORD(ScratchpadRepository,
    KESH_F(repository_id, "repository_id"),
    KESH_F(short_name, "short_name"),
    KESH_F(lead, "lead"),
    KESH_F(lead_new, "lead_new"),
    KESH_F(support, "support"),
    KESH_F(support_plain, "support_plain"),
    KESH_F(checked_at, "checked_at", kTime),
    KESH_F(stale, "stale"),
    KESH_F(stale_because, "stale_because"),
    KESH_F(unseen, "unseen"),
    KESH_F(notice, "notice"),
    KESH_F(empty, "empty"),
    KESH_F(not_on_this_mac, "not_on_this_mac"),
    KESH_F(codex_only, "codex_only"),
    KESH_F(codex_note, "codex_note"),
    KESH_F(no_release, "no_release"),
    KESH_F(notes, "notes", json::kAlwaysArray),
    KESH_F(sections, "sections", json::kAlwaysArray),
    KESH_F(dismissed, "dismissed", json::kAlwaysArray),
    KESH_F(dismissed_note, "dismissed_note"),
    KESH_F(actions, "actions", json::kAlwaysArray),
    KESH_F(kept_this_week, "kept_this_week", json::kAlwaysArray),
    KESH_F(fold, "fold"),
    KESH_F(kept_fold, "kept_fold"),
    KESH_F(judge_note, "judge_note"),
    KESH_F(totals, "totals", json::kAlwaysArray));

KESH_JSON_RECORD(Scratchpad,
    KESH_F(schema, "schema"),
    KESH_F(repositories, "repositories", json::kAlwaysArray));

Result<std::string> Scratchpad::SteadyKey() const {
  Scratchpad copy = *this;
  for (ScratchpadRepository& r : copy.repositories) {
    r.support.clear();
    r.checked_at = Time{};
  }
  return internal::EncodeKey(copy);
}

std::string_view ScratchpadSectionTitle(std::string_view kind) {
  static constexpr std::pair<std::string_view, std::string_view> kTitles[] = {
      {"promise", "Don't forget"},
      {"still_open", "Still open"},
      {"paused", "Paused"},
      {"not_proven", "Shipped, not yet proven"},
      {"by_hand", "Done by hand"},
      {"accepted", "Accepted for now"},
      {"pinned", "Pinned"},
      {"agent_promise", "Agents said they'd do these and nothing shows they did"},
  };
  for (const auto& [k, title] : kTitles) {
    if (k == kind) return title;
  }
  return {};
}

uint64_t ScratchpadGenOf(const TopicValue& v) {
  const Scratchpad* s = v.As<Scratchpad>();
  return s ? s->Gen : 0;
}

}  // namespace kesh::wire

KESH_WIRE_CODEC_BY_TABLE(ScratchpadSource);
KESH_WIRE_CODEC_BY_TABLE(ScratchpadCheck);
KESH_WIRE_CODEC_BY_TABLE(ScratchpadRepeats);
KESH_WIRE_CODEC_BY_TABLE(ScratchpadJudged);
KESH_WIRE_CODEC_BY_TABLE(ScratchpadPinWords);
KESH_WIRE_CODEC_BY_TABLE(ScratchpadItem);
KESH_WIRE_CODEC_BY_TABLE(ScratchpadWaiting);
KESH_WIRE_CODEC_BY_TABLE(ScratchpadLeft);
KESH_WIRE_CODEC_BY_TABLE(ScratchpadSection);
KESH_WIRE_CODEC_BY_TABLE(ScratchpadKept);
KESH_WIRE_CODEC_BY_TABLE(ScratchpadFold);
KESH_WIRE_CODEC_BY_TABLE(ScratchpadKeptFold);
KESH_WIRE_CODEC_BY_TABLE(ScratchpadTotal);
KESH_WIRE_CODEC_BY_TABLE(ScratchpadRepository);
KESH_WIRE_CODEC_BY_TABLE(Scratchpad);
