#include "kesh/verb_forms.h"

#include <algorithm>

#include "base/strings.h"

namespace kesh::cli {

namespace {

constexpr Json R = Json::kRefused;
constexpr Json T = Json::kTaken;
constexpr Json A = Json::kAlways;

// Kept in the order of kesh's usage. A verb's flags are its parser's; the
// table test holds each flag-set verb to the list its own -h prints.
constexpr VerbForm kForms[] = {
    // --launchd: the desktop app's launcher passes it; the daemon's flag set
    // takes it as a hidden alias of --at-login and does not list it.
    {"daemon", "--quiet --at-login --launchd", R},
    {"serve", "--quiet --at-login --launchd", R, "daemon --help"},
    {"usage", "--no-refresh --window= --utc", T},
    {"health", "--no-refresh --utc", T},
    {"snapshot", "--no-refresh --scan --timing", A},
    {"version", "", T},
    {"--version", "", T, "version --help"},
    {"-v", "", T, "version --help"},
    {"agents", "--utc --no-refresh", T},
    {"agents forget", "", R},
    {"mirror", "--store= --target=", T},
    {"scratchpad", "", R, "scratchpad --help"},
    {"scratchpad show", "", T, "scratchpad --help"},
    {"scratchpad set", "", R, "scratchpad --help"},
    {"scratchpad unset", "", R, "scratchpad --help"},
    {"session", "", R, "session bind"},
    {"session bind", "--clear --session=", R},
    {"agent", "", R, "agent"},
    {"agent new",
     "--name= --purpose= --copy-rules= --chart= --icon= --runtime= --palette= --feel= --tone= "
     "--dir=",
     R},
    {"agent init",
     "--name= --purpose= --kind= --owner-id= --owner= --charter= --schedule= --next-wake= "
     "--split-from= --formerly= --dir= --no-icon-line",
     R},
    {"agent add",
     "--name= --purpose= --kind= --owner-id= --owner= --charter= --schedule= --next-wake= "
     "--split-from= --formerly= --dir= --no-icon-line",
     R},
    {"agent icon", "--runtime= --runtime-path= --palette= --feel= --tone= --dir=", R},
    {"agent list", "--dir=", T},
    {"agent ignore", "--dir=", R},
    {"agent retire", "--dir=", R},
    {"agent remove", "", R},
    {"agent untrack", "", R, "agent remove --help"},
    {"run", "--runtime=", R},
    {"flowchart", "", R, "flowchart"},
    {"flowchart show", "", A, "flowchart"},
    {"flowchart put", "--file=", R, "flowchart"},
    {"flowchart author", "--runtime=", R, "flowchart"},
    {"registry", "", R, "registry"},
    {"registry export", "--out=", A},
    {"sessions", "--utc --no-refresh --live --limit= --all --hidden --shown-and-hidden", T},
    {"catch-up", "--utc", T},
    {"catchup", "--utc", T, "catch-up --help"},
    {"ask", "*", T},
    {"tell", "--session= --who ...", R},
    {"reply", "--text=", R},
    {"step",
     "--session= --clear --plan --for= --part= --done= --commit= --eta= --state= --milestone= "
     "--serving= ...",
     R},
    // The retired verbs answer every argument with their notice and 0;
    // "missions remove" ignores its arguments.
    {"missions", "*", Json::kVerb},
    {"missions remove", "*", Json::kVerb, "missions --help"},
    {"goal", "*", Json::kVerb, "goal"},
    {"mission", "*", Json::kVerb, "mission"},
    {"work", "", T},
    {"work list", "", T, "work --help"},
    {"work ls", "", T, "work --help"},
    {"work show", "--all --ascii", T, "work --help"},
    {"work answer", "*", R, "work --help"},
    {"work fold", "*", R, "work --help"},
    {"work backfill", "*", R},
    {"work sweep", "*", T},
    {"work slots", "*", T},
    {"plan", "", R},
    {"plan list", "", T, "plan --help"},
    {"plan ls", "", T, "plan --help"},
    {"plan show", "", T, "plan --help"},
    {"plan answer", "*", R, "plan --help"},
    {"plan supply", "*", R, "plan --help"},
    {"plan stop", "*", R, "plan --help"},
    {"plan check", "*", R},
    {"explore", "", R},
    {"explore list", "", T, "explore --help"},
    {"explore ls", "", T, "explore --help"},
    {"explore show", "", T, "explore --help"},
    {"explore answer", "*", R, "explore --help"},
    {"explore shelve", "", R, "explore --help"},
    {"explore reopen", "", R, "explore --help"},
    {"explore hand", "", R, "explore --help"},
    {"rules", "", T},
    {"rules list", "", T, "rules --help"},
    {"rules ls", "", T, "rules --help"},
    {"rules make", "", R, "rules --help"},
    {"rules decline", "", R, "rules --help"},
    {"rules pause", "", R, "rules --help"},
    {"rules resume", "", R, "rules --help"},
    {"rules remove", "", R, "rules --help"},
    {"login", "", R},
    {"team", "", T},
    {"team serve", "*", R},
    {"team status", "--sent --team=", T, "team --help"},
    {"team create", "--repo=", R, "team --help"},
    {"team repos", "--team=", R, "team --help"},
    {"team invite", "--team= --email=", R, "team --help"},
    {"team join", "", R, "team --help"},
    {"team leave", "--team=", R, "team --help"},
    {"team select", "", R, "team --help"},
    {"outputs", "--utc --scan --findings --routine --limit=", T},
    {"outputs review", "--all", R},
    {"outputs export", "--out=", A},
    {"outputs verdict", "*", R, "outputs --help"},
    {"announce",
     "--title= --version= --agent= --session= --for= --summary= --what= --supersedes= "
     "--conflicts= --why=",
     T},
    {"mcp", "", R, "="},
    {"messages", "--peek --all --utc", T},
    {"transcript", "--from= --limit= --follow --utc --count --fetch= --full", T},
    {"log", "--from= --limit= --follow --utc --count --fetch= --full", T, "transcript --help"},
    {"watch", "--utc --no-refresh", T},
    {"integrate", "", R, "integrate"},
    {"integrate install", "*", R, "integrate"},
    {"integrate list", "", T, "integrate"},
    {"integrate status", "", T, "integrate"},
    {"integrate uninstall", "*", R, "integrate"},
    {"integrate remove", "*", R, "integrate"},
    {"integrate autostart", "*", T},
    {"integrate draw", "*", R},
    {"onboard", "--announce --statement", T},
    {"goals", "", T},
    {"goals on", "", R, "goals --help"},
    {"goals off", "", R, "goals --help"},
    {"goals status", "", T, "goals --help"},
    {"strips", "--cap= --catch-up --draw=", T},
    {"strips on", "--cap=", R, "strips --help"},
    {"strips off", "", R, "strips --help"},
    {"strips backfill", "", R, "strips --help"},
    {"repos", "", T},
    {"repos add", "", R, "repos --help"},
    {"repos remove", "", R, "repos --help"},
    {"repos rm", "", R, "repos --help"},
    {"migrate3", "--apply", R},
    // The hook answers every call of a runtime with 0, a bad one included.
    {"hook", "*", Json::kVerb, "="},
    {"bench",
     "--fixture= --state= --clicks= --reconnects= --idle= --settle= --keep --kesh= --i-mean-it",
     T},
    {"bench fixture", "--out= --shape=", T},
    {"contract-sample", "", A},
};

}  // namespace

std::span<const VerbForm> VerbForms() { return kForms; }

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

std::vector<std::string_view> FormFlags(const VerbForm& form) {
  std::vector<std::string_view> out;
  std::string_view s = form.flags;
  while (!s.empty()) {
    const size_t sp = s.find(' ');
    if (std::string_view w = s.substr(0, sp); !w.empty()) out.push_back(w);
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

std::string_view NearestVerb(std::span<const std::string_view> names, std::string_view word) {
  std::string_view best;
  size_t best_d = SIZE_MAX;
  for (std::string_view n : names) {
    // Levenshtein distance over bytes, one row at a time.
    std::vector<size_t> row(n.size() + 1);
    for (size_t j = 0; j <= n.size(); ++j) row[j] = j;
    for (size_t i = 1; i <= word.size(); ++i) {
      size_t diag = row[0];
      row[0] = i;
      for (size_t j = 1; j <= n.size(); ++j) {
        const size_t up = row[j];
        row[j] = std::min({row[j] + 1, row[j - 1] + 1, diag + (word[i - 1] == n[j - 1] ? 0 : 1)});
        diag = up;
      }
    }
    if (row[n.size()] < best_d) {
      best_d = row[n.size()];
      best = n;
    }
  }
  return best;
}

}  // namespace kesh::cli
