#include "kesh/dispatch.h"

#include <fcntl.h>
#include <unistd.h>

#include <algorithm>
#include <cctype>
#include <cerrno>
#include <exception>
#include <optional>

#include "base/flags.h"
#include "base/strconv.h"
#include "base/strings.h"
#include "daemon/signal_gate.h"
#include "journal/journal.h"
#include "kesh/heap.h"
#include "cli/common/termout.h"
#include "cli/common/verb_flags.h"
#include "platform/words.h"
#include "store/files.h"
#include "strips/prompts.h"

namespace kesh::cli {

namespace {

// The verb rows of the declaration, in its order.
const std::vector<Verb>& Table() {
  static const std::vector<Verb> verbs = [] {
    std::vector<Verb> out;
    for (const VerbForm& f : VerbForms()) {
      if (f.run != nullptr) out.push_back({f.words, f.run, f.line, f.writer});
    }
    return out;
  }();
  return verbs;
}

}  // namespace

std::span<const Verb> Verbs() { return Table(); }

const std::string& UsageText() {
  static const std::string text = [] {
    std::string t = DeclaredUsage();
    using Fill = std::pair<std::string_view, std::string>;
    for (const auto& [ph, with] :
         {Fill{"{{rule_offer_after}}", "3"}, Fill{"{{state_dir}}", platform::StateDirWords()}}) {
      if (size_t at = t.find(ph); at != std::string::npos) t.replace(at, ph.size(), with);
    }
    return t;
  }();
  return text;
}


std::string Usage(std::span<const Verb> verbs) {
  std::string u = "usage: kesh <command> [arguments]\n";
  if (verbs.empty()) return u;
  size_t width = 0;
  for (const Verb& v : verbs) width = std::max(width, v.name.size());
  u += "\ncommands:\n";
  for (const Verb& v : verbs) {
    u += "  ";
    u += v.name;
    u.append(width - v.name.size() + 3, ' ');
    u += v.help;
    u += '\n';
  }
  return u;
}

int Dispatch(std::span<const Verb> verbs, const std::vector<std::string>& args, std::FILE* out,
             std::FILE* err) {
  std::string usage;
  return Dispatch(verbs, args, out, err, [&]() -> std::string_view {
    if (usage.empty()) usage = Usage(verbs);
    return usage;
  });
}

namespace {

// -h, --help and -help, and --help given a true value ("--help=1"), as a
// flag set reads a switch.
bool IsHelpWord(std::string_view a) {
  if (a == "-h" || a == "--help" || a == "-help") return true;
  for (std::string_view p : {"--help=", "-help=", "-h="}) {
    if (a.starts_with(p)) {
      Result<bool> on = ParseBool(a.substr(p.size()));
      return on && *on;
    }
  }
  return false;
}

// --help, -h or -help given a value: *off says whether the value is a
// false one; a value that is no bool is neither on nor off.
bool IsHelpWithValue(std::string_view a, std::string_view* value) {
  for (std::string_view p : {"--help=", "-help=", "-h="}) {
    if (a.starts_with(p)) {
      *value = a.substr(p.size());
      return true;
    }
  }
  return false;
}

// Whether the words after the form's own are none, or only --json: a call
// that names nothing to act on.
bool IsBare(const std::vector<std::string>& args, size_t nwords) {
  for (size_t i = nwords; i < args.size(); ++i) {
    if (!IsJsonFlag(args[i])) return false;
  }
  return true;
}

// A word that is spelled as a flag: one or two dashes, a letter, then
// letters, digits, '-' or '_' up to an optional "=value". Words with spaces
// or a leading digit ("-1", "- yes") are the verb's text, not flags.
bool LooksLikeFlag(std::string_view a) {
  if (a.size() < 2 || a[0] != '-') return false;
  std::string_view name = a.substr(a[1] == '-' ? 2 : 1);
  name = name.substr(0, name.find('='));
  if (name.empty() || !std::isalpha(static_cast<unsigned char>(name[0]))) return false;
  return std::ranges::all_of(name, [](char c) {
    return std::isalnum(static_cast<unsigned char>(c)) || c == '-' || c == '_';
  });
}

// What a verb writes to standard output and standard error while fn runs.
std::string CaptureOutput(const std::function<void()>& fn) {
  std::fflush(stdout);
  std::fflush(stderr);
  std::FILE* tmp = std::tmpfile();
  const int saved_out = ::dup(1);
  const int saved_err = ::dup(2);
  const auto closeSaved = [&] {
    if (saved_out >= 0) ::close(saved_out);
    if (saved_err >= 0) ::close(saved_err);
  };
  if (tmp == nullptr || saved_out < 0 || saved_err < 0) {
    if (tmp != nullptr) std::fclose(tmp);
    closeSaved();
    fn();
    return {};
  }
  if (::dup2(::fileno(tmp), 1) < 0 || ::dup2(::fileno(tmp), 2) < 0) {
    (void)::dup2(saved_out, 1);
    std::fclose(tmp);
    closeSaved();
    fn();
    return {};
  }
  fn();
  std::fflush(stdout);
  std::fflush(stderr);
  // The streams must come back: a busy or interrupted dup2 is tried again.
  for (const auto& [saved, fd] : {std::pair{saved_out, 1}, std::pair{saved_err, 2}}) {
    while (::dup2(saved, fd) < 0 && (errno == EINTR || errno == EBUSY)) {
    }
  }
  closeSaved();
  std::string text;
  std::rewind(tmp);
  char buf[4096];
  size_t n;
  while ((n = std::fread(buf, 1, sizeof buf, tmp)) > 0) text.append(buf, n);
  std::fclose(tmp);
  return text;
}

// A verb's own help text taken apart: its flag lines, each with the lines
// that go on describing it, and the rest.
struct OwnText {
  std::string flags;
  std::string rest;
};

size_t Indent(std::string_view line) {
  const size_t at = line.find_first_not_of(" \t");
  return at == std::string_view::npos ? line.size() : at;
}

OwnText TakeApart(const std::string& text) {
  OwnText out;
  const std::vector<std::string> lines = Split(text, "\n");
  if (text.starts_with("Usage of ")) {
    // A flag set's listing: nothing but flags after its first line.
    for (size_t i = 1; i < lines.size(); ++i) {
      if (!lines[i].empty()) out.flags += lines[i] + '\n';
    }
    return out;
  }
  size_t flag_indent = std::string::npos;  // the flag line being read, when one is
  for (const std::string& line : lines) {
    const std::string_view t = TrimSpace(line);
    const size_t indent = Indent(line);
    if (indent > 0 && t.size() > 1 && t[0] == '-' && (t[1] == '-' || std::isalpha(static_cast<unsigned char>(t[1])))) {
      flag_indent = indent;
      out.flags += "  " + std::string(t) + '\n';
      continue;
    }
    if (flag_indent != std::string::npos && !t.empty() && indent > flag_indent) {
      out.flags += "      " + std::string(t) + '\n';
      continue;
    }
    flag_indent = std::string::npos;
    out.rest += line + '\n';
  }
  // One empty line between paragraphs, none at the ends.
  while (out.rest.contains("\n\n\n")) out.rest = ReplaceAll(out.rest, "\n\n\n", "\n\n");
  while (out.rest.starts_with("\n")) out.rest.erase(0, 1);
  while (out.rest.ends_with("\n\n")) out.rest.pop_back();
  if (TrimSpace(out.rest).empty()) out.rest.clear();
  return out;
}

// The flags a form declares, as a listing.
std::string DeclaredFlags(const VerbForm& form) {
  std::string out;
  // --json is said last, where the form prints JSON, wherever a parser
  // defines it.
  for (std::string_view f : FormFlags(form, HiddenFlags::kLeftOut)) {
    if (!f.starts_with("--") || f == "--json") continue;
    out += f.ends_with('=') ? "  " + std::string(f.substr(0, f.size() - 1)) + " <value>\n" : "  " + std::string(f) + "\n";
  }
  if (form.json == Json::kTaken || form.json == Json::kAlways) out += "  --json\n";
  return out;
}

// The words a form's help runs instead, those of another verb ("serve" is
// "daemon"); empty when none.
std::string AliasOf(const VerbForm& form) {
  if (form.run == nullptr || form.help.empty() || form.help == "=") return {};
  const std::vector<std::string> help = Fields(form.help);
  if (help.empty() || help[0] == form.words) return {};
  std::vector<std::string> words;
  for (const std::string& a : help) {
    if (!a.starts_with("-")) words.push_back(a);
  }
  return Join(std::span<const std::string>(words), " ");
}

// What running args with its help request prints, the way kesh's usage
// is written (flags with two dashes).
std::string OwnHelp(std::span<const Verb> verbs, const std::vector<std::string>& args,
                    const std::function<std::string_view()>& usage) {
  return CaptureOutput([&] {
    const TwoDashUsage two;
    Dispatch(verbs, args, stdout, stderr, usage);
  });
}

// The usage --help prints for form, in the one shape of every form's help:
// its synopsis line(s) and the lines that describe it, each synopsis naming
// the form as typed; what its own text says besides, further in; then its
// flags.
std::string FormUsage(std::span<const Verb> verbs, std::span<const VerbForm> forms, const VerbForm& form,
                      const std::function<std::string_view()>& usage) {
  const std::string words(form.words);
  const std::string alias = AliasOf(form);
  std::string head = FormEntries(usage(), alias.empty() ? words : alias);
  if (!alias.empty()) head = ReplaceAll(head, "  kesh " + alias, "  kesh " + words);
  if (head.empty()) head = std::string(form.about);
  // The own text: the form's parser's, or for a verb, what its help runs.
  std::string own;
  const bool one_word = !words.contains(' ');
  if (form.help.empty()) {
    std::vector<std::string> args = Fields(words);
    args.push_back("--help");
    own = OwnHelp(verbs, args, usage);
    // A sub-verb whose parser answers with its verb's text has none of its
    // own ("bench fixture" is measured by "bench").
    if (!one_word) {
      const VerbForm* verb = FindForm(forms, {words.substr(0, words.find(' '))});
      if (verb != nullptr && verb->help.empty() && own == OwnHelp(verbs, {std::string(verb->words), "--help"}, usage))
        own.clear();
    }
  } else if (one_word && form.help != "=") {
    own = OwnHelp(verbs, Fields(form.help), usage);
  }
  // A parser that refuses its help request, or a bare call that is
  // refused, says nothing about the form.
  if (own.contains(" for the usage.\n") && own.contains("\nRun \"kesh ")) own.clear();
  OwnText parts = TakeApart(own);
  // A form that declares its flags lists those; its own text, flag lines
  // and all, says the rest. Only a verb that reads its own flags is listed
  // from its text.
  if (form.flags != "*" && !own.starts_with("Usage of ")) {
    parts.rest = TrimSpace(own).empty() ? std::string() : own;
    parts.flags.clear();
    while (parts.rest.contains("\n\n\n")) parts.rest = ReplaceAll(parts.rest, "\n\n\n", "\n\n");
    while (parts.rest.starts_with("\n")) parts.rest.erase(0, 1);
  }
  std::string text = head;
  if (!parts.rest.empty()) {
    text += '\n';
    std::vector<std::string> lines = Split(parts.rest, "\n");
    while (!lines.empty() && TrimSpace(lines.back()).empty()) lines.pop_back();
    for (const std::string& line : lines) text += line.empty() ? "\n" : "        " + line + "\n";
  }
  // The one shape of its JSON.
  if (form.json == Json::kTaken || form.json == Json::kAlways) {
    std::string shape;
    if (!form.shows.empty()) {
      shape = "--json prints the " + std::string(form.shows) + " topic in the snapshot envelope: an object of type, at, "
              "topic and data.";
    } else if (!form.shows_what.empty()) {
      shape = "--json prints " + std::string(form.shows_what) + " in the snapshot envelope: an object of type, at "
              "and data.";
    } else {
      shape = "--json prints one JSON object; its lists are [] when empty, never null.";
    }
    text += "\n" + HangingLines("        ", shape, 80);
  }
  const std::string flags = !parts.flags.empty() ? parts.flags : DeclaredFlags(form);
  if (!flags.empty()) text += "\nflags:\n" + flags;
  // Laid out for the width the help is read at, as every report is.
  return FitLines(text, OutputColumns());
}

bool HasSubForms(std::span<const VerbForm> forms, const VerbForm& form) {
  const std::string prefix = std::string(form.words) + " ";
  return std::ranges::any_of(forms, [&](const VerbForm& f) { return f.words.starts_with(prefix); });
}

// The words of a form's words ("agent init" has two), counted without
// allocating: the hook passes here on every tool call.
size_t WordCount(std::string_view words) {
  return words.empty() ? 0 : static_cast<size_t>(std::ranges::count(words, ' ')) + 1;
}

// Whether flags (a form's, as FormFlags spells them) has the flag typed
// ("-x" or "--x", no value) as one that takes a value ("--x=").
bool TakesValue(std::span<const std::string> flags, std::string_view typed) {
  const std::string_view name = typed.substr(typed.starts_with("--") ? 2 : 1);
  return std::ranges::any_of(flags, [&](std::string_view w) {
    return w.size() == name.size() + 3 && w.starts_with("--") && w.ends_with('=') && w.substr(2, name.size()) == name;
  });
}

// The convention's own answer for args, or -1 to run the verb: with args,
// or with *trimmed when it is set (the --json taken out where the output
// is JSON already).
int Convention(std::span<const Verb> verbs, std::span<const VerbForm> forms, const std::vector<std::string>& args,
               std::optional<std::vector<std::string>>& trimmed, std::FILE* out, std::FILE* err,
               const std::function<std::string_view()>& usage) {
  const VerbForm* form = FindForm(forms, args);
  if (form == nullptr) return -1;
  const size_t nwords = WordCount(form->words);
  const bool own_flags = form->flags == "*";
  // A verb that reads its own flags (the hook among them) is not read here.
  const std::vector<std::string> flags = own_flags ? std::vector<std::string>() : FormFlags(*form);
  const std::string words(form->words);
  // The words after the form's own that are neither flags nor their values.
  std::vector<size_t> plain;
  bool help_off = false;
  for (size_t i = nwords; i < args.size() && args[i] != "--"; ++i) {
    if (IsHelpWord(args[i])) {
      const std::string text = FormUsage(verbs, forms, *form, usage);
      Put(out, text);
      return 0;
    }
    const std::string_view a = args[i];
    if (std::string_view value; IsHelpWithValue(a, &value)) {
      // --help=false asks for no help: the call runs as if it were not
      // there; a value that is no bool is refused as the switch's would be.
      if (!ParseBool(value)) {
        Put(err, UsageRefusal("kesh " + words, "invalid boolean value " + Quote(value) + " for " +
                                                   std::string(a.substr(0, a.find('=')))));
        return 2;
      }
      help_off = true;
      continue;
    }
    // A value flag's value is not looked at: it may well start with '-'.
    if (!own_flags && LooksLikeFlag(a) && a.find('=') == std::string_view::npos && TakesValue(flags, a)) {
      ++i;
      continue;
    }
    if (!LooksLikeFlag(a)) plain.push_back(i);
  }
  // "help" as the one word after the form's, at the end, asks for its help
  // as --help does ("kesh usage help", "kesh work help").
  if (plain.size() == 1 && plain[0] + 1 == args.size() && args.back() == "help") {
    Put(out, FormUsage(verbs, forms, *form, usage));
    return 0;
  }
  if (help_off) {
    std::vector<std::string> kept;
    bool over = false;
    for (size_t i = 0; i < args.size(); ++i) {
      over = over || (i >= nwords && args[i] == "--");
      std::string_view value;
      if (i < nwords || over || !IsHelpWithValue(args[i], &value)) kept.push_back(args[i]);
    }
    const int code = Convention(verbs, forms, kept, trimmed, out, err, usage);
    if (code < 0 && !trimmed) trimmed = std::move(kept);
    return code;
  }
  if (form->json == Json::kVerb) return -1;
  // A word the table does not name after a verb with sub-verbs may be one
  // of them: that verb's parser answers for it.
  // A form that counts its words has every sub-verb in the table.
  if (form->most_words < 0 && args.size() > nwords && !args[nwords].starts_with("-") && HasSubForms(forms, *form))
    return -1;
  bool json_given = false;
  for (size_t i = nwords; i < args.size() && args[i] != "--"; ++i) {
    const std::string_view a = args[i];
    if (!IsJsonFlag(a)) {
      // The switch with a value that is no bool, for every verb, those that
      // read their own flags too.
      if (a.starts_with("--json=") || a.starts_with("-json=")) {
        const size_t eq = a.find('=');
        Put(err, UsageRefusal("kesh " + words, "invalid boolean value " + Quote(a.substr(eq + 1)) + " for " +
                                                   std::string(a.substr(0, eq))));
        return 2;
      }
      continue;
    }
    if (form->json == Json::kRefused) {
      Put(err, "kesh " + words + " prints no JSON: --json is for the verbs that list or show "
               "something.\n");
      return 2;
    }
    json_given = true;
  }
  if (IsBare(args, nwords)) {
    // A verb that only groups sub-verbs answers a bare call with its usage;
    // a form that needs words refuses one as a usage error.
    if (form->bare_is_help) {
      Put(out, FormUsage(verbs, forms, *form, usage));
      return 0;
    }
    if (!form->needs.empty()) {
      Put(err, UsageRefusal("kesh " + words, "missing " + std::string(form->needs)));
      return 2;
    }
  }
  if (json_given && form->json == Json::kAlways) {
    trimmed.emplace();
    bool flags_over = false;
    for (size_t i = 0; i < args.size(); ++i) {
      flags_over = flags_over || (i >= nwords && args[i] == "--");
      if (i < nwords || flags_over || !IsJsonFlag(args[i])) trimmed->push_back(args[i]);
    }
  }
  if (own_flags) return -1;
  const bool text_after = std::ranges::find(flags, "...") != flags.end();
  // A word past those the form takes would be dropped unread: refused.
  if (form->most_words >= 0 && plain.size() > static_cast<size_t>(form->most_words)) {
    const std::string& extra = args[plain[static_cast<size_t>(form->most_words)]];
    const std::string takes = form->most_words == 0   ? "it takes no words, only flags"
                              : form->most_words == 1 ? "it takes one word"
                                                      : "it takes " + std::to_string(form->most_words) + " words";
    Put(err, UsageRefusal("kesh " + words, "unexpected " + Quote(extra) + ": " + takes));
    return 2;
  }
  for (size_t i = nwords; i < args.size() && args[i] != "--"; ++i) {
    const std::string_view a = args[i];
    if (text_after && !a.starts_with("-")) break;
    if (!LooksLikeFlag(a) || IsJsonFlag(a)) continue;
    const std::string_view typed = a.substr(0, a.find('='));
    const std::string name = "--" + std::string(typed.substr(typed[1] == '-' ? 2 : 1));
    if (std::ranges::find(flags, name) != flags.end()) continue;
    if (TakesValue(flags, typed)) {
      if (a.find('=') == std::string_view::npos) ++i;
      continue;
    }
    return RefuseFlag(err, words, typed);
  }
  return -1;
}

}  // namespace

int Dispatch(std::span<const Verb> verbs, std::span<const VerbForm> forms,
             const std::vector<std::string>& args, std::FILE* out, std::FILE* err,
             const std::function<std::string_view()>& usage) {
  if (args.size() > 1 && args[0] == "help") {
    // "kesh help <verb>" is "kesh <verb> --help".
    std::vector<std::string> asked(args.begin() + 1, args.end());
    asked.push_back("--help");
    return Dispatch(verbs, forms, asked, out, err, usage);
  }
  if (!args.empty() && std::ranges::any_of(verbs, [&](const Verb& v) { return v.name == args[0]; })) {
    std::optional<std::vector<std::string>> trimmed;
    if (int code = Convention(verbs, forms, args, trimmed, out, err, usage); code >= 0) return code;
    return Dispatch(verbs, trimmed ? *trimmed : args, out, err, usage);
  }
  return Dispatch(verbs, args, out, err, usage);
}

int Dispatch(std::span<const Verb> verbs, const std::vector<std::string>& args, std::FILE* out,
             std::FILE* err, const std::function<std::string_view()>& usage) {
  if (args.empty()) {
    // Bare, kesh is asked what it does: the usage, as "kesh help" gives it.
    Put(out, FitLines(usage(), OutputColumns()));
    return 0;
  }
  journal::SetWriter("cli");
  const std::string& name = args[0];
  auto it = std::find_if(verbs.begin(), verbs.end(), [&](const Verb& v) { return v.name == name; });
  if (it == verbs.end()) {
    if (name == "help" || name == "-h" || name == "--help") {
      Put(out, FitLines(usage(), OutputColumns()));
      return 0;
    }
    std::vector<std::string_view> names = {"help"};
    for (const Verb& v : verbs) {
      if (!v.name.starts_with("-")) names.push_back(v.name);
    }
    std::string line = "kesh: unknown command " + Quote(name);
    if (std::string_view near = NearestVerb(names, name); !near.empty()) {
      line += "; the nearest is \"kesh " + std::string(near) + "\"";
    }
    Put(err, line + " (kesh help lists every verb)\n");
    return 2;
  }
  if (it->run == nullptr) {
    Put(err, "kesh: " + name + " is not built yet\n");
    return 1;
  }
  if (it->writer != "cli") journal::SetWriter(it->writer);
  const std::vector<std::string> rest(args.begin() + 1, args.end());
  try {
    return it->run(rest);
  } catch (const std::exception& e) {
    Put(err, "kesh: " + name + ": internal error: " + e.what() + "\n");
  } catch (...) {
    Put(err, "kesh: " + name + ": internal error\n");
  }
  return 1;
}

// A standard stream the caller closed would be the number the next opened
// file takes, and a report meant for the terminal would land in a store.
// Holding each closed one with a read-only /dev/null keeps the number taken
// and makes writes to it fail, so the verb reports the failure instead.
void HoldClosedStreams() {
  for (int fd = 0; fd <= 2; ++fd) {
    if (::fcntl(fd, F_GETFD) >= 0 || errno != EBADF) continue;
    const int held = ::open("/dev/null", O_RDONLY);
    if (held >= 0 && held != fd) {
      ::dup2(held, fd);
      ::close(held);
    }
  }
}

int Main(int argc, char** argv) {
  std::vector<std::string> args;
  for (int i = 1; i < argc; ++i) args.emplace_back(argv[i]);
  // The hook runs on every tool call and writes no store through a
  // standard stream's number; everything else is guarded.
  if (!args.empty() && args[0] != "hook") HoldClosedStreams();
  // A person's usage errors are in kesh's one shape; the hook's caller is a
  // runtime, which reads none of them.
  if (!args.empty() && args[0] != "hook") SetRefusalProgram("kesh");
  // Only the daemon quarantines an unreadable store (RunDaemon turns it on).
  store::SetQuarantineAllowed(false);
  // Before any thread starts, so every thread inherits the blocked mask.
  // The hook starts no child and no thread, and runs on every tool call: a
  // signal's default action ends it as the gate would, without the gate's
  // thread.
  if (!args.empty() && args[0] != "hook") daemon::SignalGate::Install();
  TuneHeap(args);
  // The strips' prompt document is part of the build: a broken one stops
  // the program before anything runs.
  if (!args.empty() && args[0] != "hook") {
    if (Result<const strips::Sections*> prompts = strips::mustSections(); !prompts) {
      Put(stderr, prompts.error().text() + "\n");
      return 1;
    }
  }
  // The usage text is built only where it is shown: not for every hook call.
  auto usage = [] { return std::string_view(UsageText()); };
  if (!args.empty() && args[0] == "hook") {
    // The hook is held to its own row; the rest of the table is read (and
    // relocated) only for its usage.
    static const Verb hook[] = {
        {HookForms()[0].words, HookForms()[0].run, HookForms()[0].line, HookForms()[0].writer}};
    return Dispatch(hook, HookForms(), args, stdout, stderr, usage);
  }
  return Dispatch(Verbs(), VerbForms(), args, stdout, stderr, usage);
}

}  // namespace kesh::cli
