/*
 * Draws one agent's icon by prompting a coding runtime and writes the checked result into the
 * agent's repository. The verb finds the declaring repository, then the agent's purpose, then a
 * runtime, and only then settles the team style, so a run that cannot draw asks and writes
 * nothing. Style, purpose and guidance excerpts become one prompt; the reply is cut down to its
 * svg element, validated, and retried once with the refusal added. Failures travel up as text in
 * the outcome, and the verb prints them and turns them into its exit status.
 */
#include "cli/agentparts/agent_icon.h"

#include <unistd.h>

#include <toml++/toml.h>

#include <fmt/format.h>

#include "agenticon/glyph.h"
#include "assets/assets.h"
#include "atomicfile/atomicfile.h"
#include "base/files.h"
#include "base/flags.h"
#include "base/text/outside_text.h"
#include "base/path.h"
#include "base/strconv.h"
#include "base/strings.h"
#include "flowchart/charter.h"
#include "hooks/declarations.h"
#include "cli/agentparts/chart_home.h"
#include "cli/common/terminal.h"
#include "cli/common/termout.h"
#include "cli/common/verb_flags.h"
#include "runtimes/choice.h"
#include "styleguide/styleguide.h"

namespace kesh::cli {

namespace {

// A style file is a few lines; a larger one is not read.
constexpr size_t kStyleFileMaxBytes = 64 * 1024;

// Sent to the runtime in place of a blank answer, so it reads as an instruction inside the
// prompt's style list. It is never written to the style file, where a blank stays an empty string.
constexpr std::string_view kUnstatedAnswer = "(not stated — use one quiet, neutral color)";

constexpr std::string_view kIconUsage =
    "kesh agent icon <name>\n\nYour coding runtime draws the agent a simple one-color glyph; Kesh validates it and "
    "writes .kesh/agents/<name>/icon.svg for your git flow.\n";

// The string under key, "" when absent; none when it is not a string.
std::optional<std::string> StyleString(const toml::table& t, std::string_view key) {
  // Absent and wrongly typed must stay apart: a missing key is an empty answer the caller accepts,
  // while palette = 3 gives none and makes the caller reject the whole file.
  const toml::node* n = t.get(key);
  if (n == nullptr) return std::string();
  const toml::value<std::string>* v = n->as_string();
  if (v == nullptr) return std::nullopt;
  return v->get();
}

std::string IconRelOrFull(const std::string& repo, const std::string& file) {
  Result<std::string> rel = path::Rel(repo, file);
  return rel && !rel->starts_with("..") ? *rel : file;
}

}  // namespace

std::string styleFile(const std::string& repo) { return path::Join(repo, kStyleFileRel); }

// None and an empty style mean different things to settleStyle. None lets it go on to flags or
// questions, while an empty style counts as committed and stops it there. A file holding just a
// comment gives the empty style.
std::optional<iconStyle> readStyle(const std::string& repo) {
  Result<std::string> text = ReadFileBounded(styleFile(repo), kStyleFileMaxBytes);
  if (!text) return std::nullopt;
  toml::table root;
  // toml::parse reports bad syntax by throwing, so the exception is caught here and becomes the
  // same "none" as an unreadable file.
  try {
    root = toml::parse(*text, styleFile(repo));
  } catch (const toml::parse_error&) {
    return std::nullopt;
  }
  iconStyle s;
  const toml::node* icons = root.get("icons");
  // A valid file without an icons entry is a style with nothing stated. An icons entry that is not
  // a table, such as icons = "x", is rejected below instead.
  if (icons == nullptr) return s;
  const toml::table* t = icons->as_table();
  if (t == nullptr) return std::nullopt;
  // The two arrays are matched by index, so a new key needs its field at the same position in the
  // other. Keys not listed here are never looked up and cannot make the file fail.
  std::string* fields[] = {&s.Palette, &s.Feel, &s.Tone, &s.Guidance, &s.Source};
  std::string_view keys[] = {"palette", "feel", "tone", "guidance", "source"};
  for (size_t i = 0; i < std::size(keys); ++i) {
    std::optional<std::string> v = StyleString(*t, keys[i]);
    if (!v) return std::nullopt;
    *fields[i] = std::move(*v);
  }
  return s;
}

// Builds the full text first and replaces the file with it, so keys or comments added by hand do
// not survive a write.
Status writeStyle(const std::string& repo, const iconStyle& style) {
  std::string text =
      "# Kesh team style — read by `kesh agent icon` and every future visual\n"
      "# asset generator. Committed, so the whole team draws the same way.\n"
      "\n"
      "[icons]\n";
  // These three are written even when blank, giving lines such as palette = "", which read back as
  // empty answers. Quote escapes inner quotes, so ochre "and" ink is stored as "ochre \"and\" ink"
  // and parses back unchanged.
  text += "palette = " + Quote(style.Palette) + "\n";
  text += "feel = " + Quote(style.Feel) + "\n";
  text += "tone = " + Quote(style.Tone) + "\n";
  if (!style.Guidance.empty()) text += "guidance = " + Quote(style.Guidance) + "\n";
  if (!style.Source.empty()) text += "source = " + Quote(style.Source) + "\n";
  const std::string file = styleFile(repo);
  // This check has to come before MkdirAll, which could otherwise create folders on the far side
  // of a link that leads out of the repository.
  if (std::string refusal = writeOutsideRefusal(repo, file); !refusal.empty())
    return Fail(Error(Code::kPermissionDenied, refusal));
  KESH_TRY(MkdirAll(path::Dir(file), 0755));
  return atomicfile::Write(file, text, 0644);
}

iconStyle settleStyle(const std::string& repo, std::string_view palette, std::string_view feel,
                      std::string_view tone, bool can_ask, LineReader& in, std::FILE* out) {
  // A committed style wins outright: the flags are not merged into it, so --palette red changes
  // nothing once the file can be read. A malformed file reads as none and goes on like an absent
  // one.
  if (std::optional<iconStyle> committed = readStyle(repo)) return *committed;
  iconStyle s;
  s.Palette = TrimSpace(palette);
  s.Feel = TrimSpace(feel);
  s.Tone = TrimSpace(tone);
  // Captures s by reference because it is called twice, once for the flags and again after the
  // questions have filled the same fields. One non-blank answer is enough; with only --tone calm,
  // nothing is asked and the other two stay blank.
  auto answered = [&s] { return !s.Palette.empty() || !s.Feel.empty() || !s.Tone.empty(); };
  if (!answered()) {
    // Nobody can answer a question put to a pipe or a closed input: nothing
    // is asked there, and nothing is committed in the team's name.
    if (!can_ask) {
      Put(out, fmt::format("No {} yet, and no terminal to ask its three style answers in — this icon is drawn in "
                           "one quiet, neutral color; give --palette, --feel and --tone to commit a style.\n",
                           kStyleFileRel));
      return s;
    }
    Put(out, fmt::format("No {} yet — three style answers, asked once and committed for the team.\n", kStyleFileRel));
    // Each entry points straight at a field of s, so storing an answer updates the style that
    // answered() tests and writeStyle saves.
    struct Question {
      std::string* answer;
      std::string_view text;
    } questions[] = {
        {&s.Palette, "palette (the team's colors, in words)? "},
        {&s.Feel, "glyph feel (geometric, organic, rounded, …)? "},
        {&s.Tone, "tone (calm, playful, serious, …)? "},
    };
    for (const Question& q : questions) {
      bool ended = false;
      *q.answer = askLine(-1, in, out, q.text, &ended);
      // Once the input has ended, the remaining questions could not be answered either, so they
      // are skipped. The line feed closes the line on which the question was left standing.
      if (ended) {
        Put(out, "\n");
        break;
      }
    }
    if (!answered()) {
      Put(out, fmt::format("no style answers given — {} not written; this icon is drawn in one quiet, neutral "
                           "color.\n",
                           kStyleFileRel));
      return s;
    }
  }
  // Failing to save is reported but does not stop the drawing: the answers are still returned and
  // used for this icon, and a later run finds no file and settles the style again.
  if (Status st = writeStyle(repo, s); !st) {
    Put(out, fmt::format("could not write {}: {} — continuing without a committed style.\n", kStyleFileRel,
                         st.error().text()));
  } else {
    Put(out, fmt::format("wrote {} — commit it; every later icon reads it instead of asking.\n", kStyleFileRel));
  }
  return s;
}

std::string orUnstated(std::string_view answer) {
  const std::string_view a = TrimSpace(answer);
  return a.empty() ? std::string(kUnstatedAnswer) : std::string(a);
}

// Every variable part is trimmed or replaced before it is joined, so blank input leaves no
// dangling dash, empty bullet or empty section. The contract lines tell the runtime what to draw,
// but acceptance is decided by agenticon::Validate on the reply.
std::string iconPrompt(std::string_view name, std::string_view purpose, const iconStyle& style,
                       std::string_view excerpts) {
  std::string who(name);
  if (const std::string_view p = TrimSpace(purpose); !p.empty()) who += " — " + std::string(p);
  std::string out = "You are drawing the icon for the AI agent \"" + who +
                    "\". Output only one <svg> element: no prose, no code fences, no tools.\n"
                    "\n"
                    "The contract — a glyph, not an illustration:\n"
                    "- exactly one <path> element and nothing else drawn (no rect, circle, ellipse, line, polygon, "
                    "text or image elements);\n"
                    "- one flat color as a fill attribute: no stroke, no gradients, no style attribute, no url(...) "
                    "paints;\n"
                    "- a viewBox on the <svg> element (\"0 0 24 24\" is right); width and height are not needed;\n"
                    "- no scripts, no raster data and no href references: the file is committed to the team's "
                    "repository and drawn natively;\n"
                    "- simple: one recognizable shape, legible at 16 pixels; subpaths (several M commands inside the "
                    "one d) are fine for a cut-out.\n"
                    "\n"
                    "The team's committed style (.kesh/style.toml):\n";
  out += "- palette: " + orUnstated(style.Palette) + "\n";
  out += "- glyph feel: " + orUnstated(style.Feel) + "\n";
  out += "- tone: " + orUnstated(style.Tone) + "\n";
  if (const std::string_view ex = TrimSpace(excerpts); !ex.empty()) {
    out += "\n\n" + std::string(ex) +
           "\n\n"
           "Draw in that family — the same weight, the same geometry, the same\n"
           "restraint. Use its colors; never invent one it does not use.\n";
  }
  out += "\nOutput ONLY the <svg> element.";
  return out;
}

// Cuts from the first opening to the last closing tag, dropping prose and code fences around them.
// Two elements in one reply come out as a single string with the text between them, which is then
// left to the validator.
extractedSVG extractSVG(std::string_view reply) {
  constexpr std::string_view kClose = "</svg>";
  const size_t open = reply.find("<svg");
  const size_t close = reply.rfind(kClose);
  if (open == std::string_view::npos || close == std::string_view::npos || close < open) {
    return {"", "no <svg> element in the reply"};
  }
  // The closing tag's own length is added so that it is kept. For x<svg>1</svg>, open is 1 and
  // close is 7, which gives 7 + 6 - 1 = 12 characters.
  return {std::string(reply.substr(open, close + kClose.size() - open)), ""};
}

IconOutcome AgentIconIn(const std::string& repo, std::string_view name, std::string_view purpose,
                        std::string_view runtime, const runtimechoice::Runner& runner, const iconStyle& style,
                        std::string_view excerpts) {
  // The name becomes a folder: "../x" must not write outside .kesh/agents.
  if (std::string refusal = agentFolderRefusal(name, "drawn"); !refusal.empty()) return {refusal, 1};
  // Before the drawing is paid for.
  const std::string file = assets::IconPath(repo, name);
  // The file is checked before the first run, so a path leading outside the repository costs no
  // runtime call.
  if (std::string refusal = writeOutsideRefusal(repo, file); !refusal.empty()) return {refusal, 1};
  const std::string first = iconPrompt(name, purpose, style, excerpts);
  std::string prompt = first;
  std::string svg;
  // Has no end condition of its own. It leaves by an accepted drawing, a run error, or a second
  // refusal, so the runner is called at most twice. A run error returns at once and is not
  // retried.
  for (int attempt = 1;; ++attempt) {
    Result<std::string> reply = runner(prompt);
    if (!reply) return {std::string(runtime) + " failed: " + reply.error().text(), 1};
    extractedSVG got = extractSVG(*reply);
    // An empty reason means accepted. The validator sees only replies that held an element;
    // otherwise the extraction's own refusal is the reason sent back.
    const std::string reason = got.refusal.empty() ? agenticon::Validate(got.svg) : got.refusal;
    if (reason.empty()) {
      svg = std::move(got.svg);
      break;
    }
    if (attempt == 2) return {"refused: " + reason, 1};
    // Built from first rather than from the last prompt, so the second request is the full
    // original plus one refusal. The refused drawing itself is not repeated in it.
    prompt = first + "\n\nYour previous drawing was refused: " + reason +
             "\nFix exactly that and output ONLY the corrected <svg> element.";
  }
  // Folders are made only after a drawing has passed, so a refused or failed run leaves no empty
  // agent folder behind.
  if (Status st = MkdirAll(path::Dir(file), 0755); !st) return {st.error().text(), 1};
  if (Status st = atomicfile::Write(file, std::string(TrimSpace(svg)) + "\n", 0644); !st) {
    return {st.error().text(), 1};
  }
  return {"wrote " + IconRelOrFull(repo, file) + " — commit it with your work; the app draws it beside " +
              std::string(name) + "'s name.",
          0};
}

// Choose works over a list of repositories; here the list holds just this one, and the result is
// looked up under the same path. No entry means no guidance, and iconPrompt then leaves the
// section out.
std::string repoExcerpts(const std::string& repo) {
  styleguide::Choice c = styleguide::Choose({{repo, styleguide::Scan(repo)}});
  const auto it = c.follows.find(repo);
  return it == c.follows.end() ? "" : styleguide::Excerpts(it->second);
}

// The pointers hold the parsed values only after fs.Parse has run. Each default is empty, which
// the verb treats as "not given".
AgentIconFlags DefineAgentIconFlags(FlagSet& fs) {
  AgentIconFlags f;
  f.runtime = fs.String("runtime", "", "claude or codex (default: whichever is installed)");
  f.runtime_path =
      fs.String("runtime-path", "",
                "the exact runtime executable to run (default: the one your last session ran)");
  f.palette = fs.String("palette", "", "style answer, first use only: the team's colors");
  f.feel =
      fs.String("feel", "", "style answer, first use only: the glyph feel (geometric, organic, …)");
  f.tone = fs.String("tone", "", "style answer, first use only: the tone (calm, playful, …)");
  f.dir = fs.String("dir", "", "which repo to work in (default: the current directory)");
  return f;
}

// Returns 0 when the icon was written or help was asked for, 2 for wrong usage, and 1 when the
// work was refused or failed.
int runAgentIcon(const std::vector<std::string>& args) {
  std::vector<std::string> rest = args;
  std::string name;
  // The name may stand before or after the flags. A leading one is taken off here so that Parse
  // starts at the flags; in --tone calm ostra it is picked up from the leftover arguments after
  // parsing.
  if (!rest.empty() && !rest[0].starts_with("-")) {
    name = rest[0];
    rest.erase(rest.begin());
  }
  FlagSet fs("agent icon", stderr);
  const AgentIconFlags f = DefineAgentIconFlags(fs);
  // A flag the set cannot read is a usage error, said by the set; nothing
  // is drawn with half the flags.
  if (Status st = fs.Parse(rest); !st) return Is(st.error(), kErrHelp) ? 0 : 2;
  if (name.empty() && !fs.Args().empty()) name = fs.Args()[0];
  if (name.empty()) {
    Put(stderr, std::string(kIconUsage));
    return 2;
  }
  if (StopAfterParse()) return 0;

  std::string start = *f.dir;
  if (start.empty()) start = path::Getwd().value_or(".");
  const DeclaredRepo d = declaredRepoFrom(start, name);
  // An empty repo means the search failed. A specific refusal from the search is preferred over
  // the general message that nothing declares this name.
  if (d.repo.empty()) {
    const std::string why =
        !d.refusal.empty()
            ? d.refusal
            : fmt::format("no .kesh/agent.toml between here and / declares {} — run this from the agent's repository",
                          Quote(name));
    Put(stderr, "kesh agent icon: " + why + "\n");
    return 1;
  }
  // AgentIconIn makes the same check, but it runs after the style is settled. Checking here stops
  // a bad name before any question is asked or style.toml is written.
  if (std::string refusal = agentFolderRefusal(d.name, "drawn"); !refusal.empty()) {
    Put(stderr, "kesh agent icon: " + refusal + "\n");
    return 1;
  }
  std::string purpose;
  // The declared purpose comes first and the charter's description is only the fallback. When both
  // are empty the prompt names the agent alone.
  if (std::optional<std::map<std::string, std::string>> purposes = hooks::DeclaredPurposes(d.repo)) {
    if (auto it = purposes->find(d.name); it != purposes->end()) purpose = it->second;
  }
  if (purpose.empty() && !d.charter.empty()) purpose = flowchart::CharterDescription(d.charter);

  // The runtime first: without one nothing is drawn, so nothing is asked
  // or written for the drawing either.
  runtimechoice::Resolved rt =
      runtimechoice::resolveRuntimeIn("", *f.runtime, *f.runtime_path, false);
  if (!rt.refusal.empty()) {
    Put(stderr, "kesh agent icon: " + rt.refusal + "\n");
    return 1;
  }
  LineReader in(STDIN_FILENO);
  const iconStyle style =
      settleStyle(d.repo, *f.palette, *f.feel, *f.tone, TerminalCanAsk(STDIN_FILENO), in, stdout);
  const std::string excerpts = repoExcerpts(d.repo);

  Put(stdout, fmt::format("{} is drawing {}'s icon — a moment, on your plan…\n  {}\n", rt.choice.Name, d.name,
                          runtimes::Where(rt.choice)));
  const IconOutcome r = AgentIconIn(d.repo, d.name, purpose, rt.choice.Name, rt.runner, style, excerpts);
  if (r.status != 0) {
    // A failure message can carry text that came back from the runtime, so it passes through
    // VisibleControls before it reaches the terminal.
    Put(stderr, "kesh agent icon: " + VisibleControls(r.message, true) + "\n");
    return 1;
  }
  Put(stdout, r.message + "\n");
  return 0;
}

}  // namespace kesh::cli
