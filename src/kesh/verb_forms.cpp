#include "kesh/verb_forms.h"

#include <algorithm>

#include "base/strings.h"

namespace kesh::cli {

const VerbForm* FindForm(std::span<const VerbForm> forms, const std::vector<std::string>& args) {
  // Allocation-free: the hook runs this on every call of a runtime.
  const VerbForm* best = nullptr;
  size_t best_words = 0;
  for (const VerbForm& f : forms) {
    std::string_view rest = f.words;
    size_t n = 0;
    bool match = true;
    while (match && !rest.empty()) {
      const size_t sp = rest.find(' ');
      const std::string_view w = rest.substr(0, sp);
      match = n < args.size() && args[n] == w;
      ++n;
      rest = sp == std::string_view::npos ? std::string_view() : rest.substr(sp + 1);
    }
    if (match && n > best_words) {
      best = &f;
      best_words = n;
    }
  }
  return best;
}

std::vector<std::string> FormFlags(const VerbForm& form, HiddenFlags hidden) {
  std::vector<std::string> out;
  if (form.parser != nullptr) {
    FlagSet fs(std::string(form.words), nullptr);
    form.parser(fs);
    for (const FlagSet::Defined& d : fs.Definitions()) {
      if (!d.alias_of.empty() && hidden == HiddenFlags::kLeftOut) continue;
      out.push_back("--" + d.name + (d.takes_value ? "=" : ""));
    }
  }
  std::string_view s = form.flags;
  while (!s.empty()) {
    const size_t sp = s.find(' ');
    if (std::string_view w = s.substr(0, sp); !w.empty()) out.emplace_back(w);
    if (sp == std::string_view::npos) break;
    s.remove_prefix(sp + 1);
  }
  return out;
}

std::string UsageEntries(std::string_view usage, std::string_view words) {
  const std::vector<std::string> lines = Split(usage, "\n");
  std::vector<std::string> want = Fields(words);
  while (!want.empty()) {
    const std::string prefix = "  kesh " + Join(std::span<const std::string>(want), " ");
    std::string out;
    bool in = false;
    for (const std::string& l : lines) {
      if (l.starts_with("  kesh ")) {
        in = l == prefix || l.starts_with(prefix + " ");
      } else if (!l.starts_with("    ")) {
        in = false;
      }
      if (in) out += l + "\n";
    }
    if (!out.empty()) return out;
    want.pop_back();
  }
  return {};
}

namespace {

// The choices of one synopsis (after "  kesh "), split at " · kesh " and at
// the " | " outside brackets, each given whole: "agent init --name <name>".
std::vector<std::string> Choices(std::string_view synopsis) {
  std::vector<std::string> out;
  for (const std::string& part : Split(synopsis, " · kesh ")) {
    std::vector<std::string> alts(1);
    int depth = 0;
    for (size_t i = 0; i < part.size(); ++i) {
      const char c = part[i];
      if (c == '[') ++depth;
      if (c == ']') --depth;
      if (depth == 0 && part.compare(i, 3, " | ") == 0) {
        alts.emplace_back();
        i += 2;
        continue;
      }
      alts.back() += c;
    }
    const std::string verb = part.substr(0, part.find(' '));
    // The words the first choice names before its first flag or placeholder.
    std::string named;
    for (const std::string& w : Fields(alts[0])) {
      if (w.starts_with("-") || w.starts_with("<") || w.starts_with("[") || w.starts_with("\"")) break;
      named += (named.empty() ? "" : " ") + w;
    }
    for (size_t k = 0; k < alts.size(); ++k) {
      std::string a(TrimSpace(alts[k]));
      // "kesh session bind <agent> | --clear": a choice of flags is the
      // first choice's words'; "kesh agent new | init" names another verb's.
      if (k > 0) a = (a.starts_with("-") ? named : verb) + " " + a;
      out.push_back(std::move(a));
    }
  }
  return out;
}

bool Names(std::string_view choice, std::string_view words) {
  return choice == words || (choice.starts_with(words) && choice.size() > words.size() && choice[words.size()] == ' ');
}

}  // namespace

std::string FormEntries(std::string_view usage, std::string_view words) {
  std::string out;
  std::string described;  // the description of the entry being read
  bool taken = false;     // the entry being read names words
  bool in_synopsis = false;
  std::vector<std::string> synopses;
  const auto close = [&] {
    if (taken) {
      for (const std::string& line : synopses) out += "  kesh " + line + "\n";
      out += described;
    }
    synopses.clear();
    described.clear();
    taken = false;
  };
  for (const std::string& l : Split(usage, "\n")) {
    if (l.starts_with("  kesh ")) {
      close();
      for (std::string& c : Choices(l.substr(7))) {
        if (Names(c, words)) {
          taken = true;
          synopses.push_back(std::move(c));
        }
      }
      in_synopsis = true;
      continue;
    }
    const std::string_view t = TrimSpace(l);
    if (!l.starts_with("    ") || t.empty()) {
      close();
      in_synopsis = false;
      continue;
    }
    // A synopsis too long for one line goes on, further in, with its
    // brackets: the last choice's.
    if (in_synopsis && described.empty() && (t.starts_with("[") || t.starts_with("--")) && !synopses.empty()) {
      synopses.back() += " " + std::string(t);
      continue;
    }
    in_synopsis = false;
    described += l + "\n";
  }
  close();
  return out;
}

std::string_view NearestVerb(std::span<const std::string_view> names, std::string_view word) {
  std::string_view best;
  size_t best_d = SIZE_MAX;
  for (std::string_view n : names) {
    // Edit distance over bytes with a swap of two neighbours as one edit
    // ("ehco" is a slip for "echo"), three rows at a time.
    std::vector<size_t> prev2(n.size() + 1), prev(n.size() + 1), row(n.size() + 1);
    for (size_t j = 0; j <= n.size(); ++j) row[j] = j;
    for (size_t i = 1; i <= word.size(); ++i) {
      prev2.swap(prev);
      prev.swap(row);
      row[0] = i;
      for (size_t j = 1; j <= n.size(); ++j) {
        row[j] = std::min({prev[j] + 1, row[j - 1] + 1, prev[j - 1] + (word[i - 1] == n[j - 1] ? 0 : 1)});
        if (i > 1 && j > 1 && word[i - 1] == n[j - 2] && word[i - 2] == n[j - 1])
          row[j] = std::min(row[j], prev2[j - 2] + 1);
      }
    }
    if (row[n.size()] < best_d) {
      best_d = row[n.size()];
      best = n;
    }
  }
  // Further than a slip of the keyboard, the nearest verb is a guess: "kesh
  // --bogus" is no misspelt "goals".
  if (best_d > 2 || best_d * 2 >= word.size()) return {};
  return best;
}

}  // namespace kesh::cli
