/*
 * Tells when a session's goal is due, builds a task card's prompt, and turns one model call into
 * one line of text. Summarize settles the runner, the time limit and the model, makes the call,
 * then passes the answer through FirstLine or Clip. CutBytes does the shortening both for Clip and
 * for the long descriptions in SummaryInput. Nothing is kept here between calls.
 */
#include "goals/goals.h"

#include <fmt/format.h>

#include "base/strings.h"
#include "runtimes/authoring.h"

namespace kesh::goals {

namespace {

constexpr size_t kDescriptionBytes = 8000;

std::string_view TrimQuotes(std::string_view s) {
  auto quote = [](char c) { return c == '"' || c == '\'' || c == '`'; };
  while (!s.empty() && quote(s.front())) s.remove_prefix(1);
  while (!s.empty() && quote(s.back())) s.remove_suffix(1);
  return s;
}

bool Continuation(unsigned char c) { return (c & 0xC0) == 0x80; }

}  // namespace

bool Gate(const Session& s, Time now, const Config& cfg) {
  if (!cfg.On || !s.Live || !s.Grew) return false;
  if (IsZero(s.LastGoalAt)) return true;
  const Duration every = cfg.Every > Duration::zero() ? cfg.Every : kDefaultEvery;
  // The end of the interval counts as due: with a last goal at 10:00 and five minutes, 10:04:59 is
  // too early and 10:05:00 passes.
  return !(now < s.LastGoalAt + every);
}

std::string FirstPrompt(std::string_view index_first_prompt, bool this_session, std::string_view brief,
                        std::string_view brief_source) {
  if (this_session && !index_first_prompt.empty()) return std::string(index_first_prompt);
  if (brief_source == "title") return {};
  return std::string(brief);
}

Runner Exec(runtimes::Children* children) {
  // The lambda copies the pointer, not what it points to, so a non-null children must outlive the
  // runner.
  return [children](const Context& ctx, const runtimes::Choice& choice, const std::string& model,
                    const std::string& prompt) {
    runtimes::AuthoringCall call =
        runtimes::RunAuthoring(ctx, choice, "goals", prompt,
                               {runtimes::WithModel(model, model), runtimes::WithChildren(children)});
    Answered out;
    out.answer.Text = std::move(call.Answer.Text);
    out.answer.SessionID = std::move(call.Answer.SessionID);
    out.err = std::move(call.Err);
    return out;
  };
}

std::string ModelFor(std::string_view runtime, std::string_view override_model) {
  std::string_view o = TrimSpace(override_model);
  if (!o.empty()) return std::string(o);
  return runtime == "codex" ? "gpt-5.6-luna" : "haiku";
}

std::string FirstLine(std::string_view text) {
  std::string_view rest = TrimSpace(text);
  while (true) {
    size_t nl = rest.find('\n');
    // Quotes need no partner and go in any mix, but in one pass only: a quote behind an inner
    // space stays. On the last line nl is npos and substr takes all that is left.
    std::string_view line = TrimSpace(TrimQuotes(TrimSpace(rest.substr(0, nl))));
    if (!line.empty()) return std::string(line);
    if (nl == std::string_view::npos) return {};
    rest.remove_prefix(nl + 1);
  }
}

std::string CutBytes(std::string_view text, size_t max) {
  // A max of 0 means no limit. The size is compared before trimming, so outer white space counts.
  if (max == 0 || max >= text.size()) return std::string(TrimSpace(text));
  std::string_view head = text.substr(0, max);
  const size_t half = max / 2;
  size_t cut = head.rfind("\n\n");
  // A break in the first half is passed over because too little would be left: for max 90 it must
  // lie past byte 45. Whatever is chosen then steps back over UTF-8 continuation bytes; text[cut]
  // exists because max is below the size here.
  if (cut == std::string_view::npos || cut <= half) {
    cut = head.find_last_of(" \n");
    if (cut == std::string_view::npos || cut <= half) cut = max;
  }
  while (cut > 0 && Continuation(static_cast<unsigned char>(text[cut]))) --cut;
  return std::string(TrimSpace(text.substr(0, cut)));
}

std::string Clip(std::string_view text) {
  std::string line = FirstLine(text);
  if (line.size() <= kClipBytes) return line;
  // The mark is three bytes and comes on top of the cut, so a clipped line can reach 93 bytes.
  return CutBytes(line, kClipBytes) + "…";
}

Result<std::string> SummaryInput(std::string_view title, std::string_view description,
                                 std::string_view guidance) {
  std::string_view t = TrimSpace(title);
  std::string_view d = TrimSpace(description);
  if (t.empty() && d.empty()) {
    return Fail(Code::kInvalidArgument, "the task has neither a title nor a description to read");
  }
  std::string out(TrimSpace(guidance));
  out += "\n\nThe task:\n\n";
  if (!t.empty()) {
    out += "Title: ";
    out += t;
    out += '\n';
  }
  if (!d.empty()) {
    out += '\n';
    out += CutBytes(d, kDescriptionBytes);
    out += '\n';
  }
  return out;
}

Summarized Summarize(const Context& ctx, const runtimes::Choice& choice, std::string_view prompt,
                     const Config& cfg, const Runner& runner) {
  Summarized out;
  if (!runtimes::Found(choice)) {
    out.err = Fail(Code::kNotFound, runtimes::Absent(choice));
    return out;
  }
  const Runner run = runner ? runner : Exec(cfg.Children);
  const Duration bound = cfg.Timeout < Duration{1} ? kDefaultTimeout : cfg.Timeout;
  const std::string model = ModelFor(choice.Name, cfg.Model);
  Answered got;
  {
    auto [call_ctx, cancel] = WithTimeout(ctx, bound);
    got = run(call_ctx, choice, model, std::string(prompt));
    cancel();
  }
  // Filled before the error check, so a failed or empty answer still names its runtime and model,
  // while a choice that was not found leaves goal empty.
  out.goal.Runtime = choice.Name;
  out.goal.Model = model;
  out.goal.SessionID = got.answer.SessionID;
  if (!got.err) {
    out.err = Fail(Wrap(got.err.error(), fmt::format("{} ({})", choice.Exe, choice.How)));
    return out;
  }
  std::string text = cfg.Unclipped ? FirstLine(got.answer.Text) : Clip(got.answer.Text);
  // An answer of only white space and quotes is an error even though the call succeeded.
  if (text.empty()) {
    out.err = Fail(Code::kUnknown, choice.Name + " answered with nothing");
    return out;
  }
  out.goal.Text = std::move(text);
  return out;
}

}  // namespace kesh::goals
