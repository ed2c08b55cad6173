/*
 * Sorts the words in one pass from left to right, so a later session option overwrites an earlier
 * one while the first plain word keeps the name.
 */
#include "selfreport/bind_args.h"

#include "base/strings.h"

namespace kesh::selfreport {

SessionBindArgs ParseSessionBindArgs(const std::vector<std::string>& args) {
  SessionBindArgs out;
  for (size_t i = 0; i < args.size(); ++i) {
    const std::string& a = args[i];
    if (a == "--clear" || a == "-clear") {
      out.clear = true;
    } else if (a == "--session" || a == "-session") {
      // The next word is taken whatever it looks like: `--session --clear` names the session
      // "--clear" and leaves clear false.
      if (i + 1 < args.size()) out.session = args[++i];
    } else if (HasPrefix(a, "--session=")) {
      out.session = a.substr(10);
    } else if (HasPrefix(a, "-session=")) {
      out.session = a.substr(9);
    } else if (!HasPrefix(a, "-") && out.name.empty()) {
      out.name = a;
    }
  }
  return out;
}

}  // namespace kesh::selfreport
