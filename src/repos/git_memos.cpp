#include "repos/git_memos.h"

namespace kesh::outputs {

GitMemo<std::vector<Worktree>>& ListMemo() {
  static auto* m = new GitMemo<std::vector<Worktree>>();
  return *m;
}

GitMemo<Time>& AgeMemo() {
  static auto* m = new GitMemo<Time>();
  return *m;
}

GitMemo<Release>& ReleaseMemo() {
  static auto* m = new GitMemo<Release>();
  return *m;
}

GitMemo<std::string>& HeadLogMemo() {
  static auto* m = new GitMemo<std::string>();
  return *m;
}

GitMemo<HandoffLog>& HandoffMemo() {
  static auto* m = new GitMemo<HandoffLog>();
  return *m;
}

KeylessMemo& KeylessLog() {
  static auto* m = new KeylessMemo();
  return *m;
}

}  // namespace kesh::outputs
