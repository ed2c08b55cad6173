// The real `kesh mcp` reloading itself in place when its executable is
// replaced: a copy of the binary in a temp folder, driven over pipes.

#include <fcntl.h>
#include <gtest/gtest.h>
#include <poll.h>
#include <signal.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <filesystem>
#include <optional>
#include <string>
#include <vector>

#include "base/json_read.h"
#include "base/strings.h"
#include "cli/common/testing/e2e_home.h"
#include "cli/common/testing/mcp_session.h"

namespace kesh::cli {
namespace {

using e2e::Home;

using testing_mcp::PipedChild;

// args goes in as it stands and must be a JSON object already. Neither it nor the tool name is
// escaped.
std::string ToolCallLine(int id, const std::string& tool, const std::string& args = "{}") {
  return R"({"jsonrpc":"2.0","id":)" + std::to_string(id) + R"(,"method":"tools/call","params":{"name":")" +
         tool + R"(","arguments":)" + args + "}}";
}

// Waits for a line of the error file holding needle.
bool ErrFileHas(const std::string& file, const std::string& needle, Duration timeout) {
  // The file is written by another process, so it is read afresh about every 50 ms until the
  // needle shows up. Running out of time returns false and fails nothing by itself; callers wrap
  // it in ASSERT_TRUE.
  const auto deadline = std::chrono::steady_clock::now() + std::chrono::nanoseconds(timeout.count());
  while (std::chrono::steady_clock::now() < deadline) {
    if (testing::ReadFile(file).find(needle) != std::string::npos) return true;
    ::usleep(50000);
  }
  return false;
}

// Puts a copy of src at dst by a rename, as an install does.
void InstallCopyOver(const std::string& src, const std::string& dst) {
  // The copy is made beside dst, so the rename stays within one file system and swaps the file in
  // one step. Writing over dst itself would fail while it runs, since Linux refuses to open a
  // running executable for writing. The running process keeps the old file.
  const std::string tmp = dst + ".new";
  std::filesystem::copy_file(src, tmp, std::filesystem::copy_options::overwrite_existing);
  ::chmod(tmp.c_str(), 0755);
  ASSERT_EQ(::rename(tmp.c_str(), dst.c_str()), 0);
}

// One process goes through both cases in turn: a replacement that runs and one that cannot. The
// second part depends on the first, as it is the reloaded process that must go on serving after
// the failure.
TEST(MCPReload, ANewBuildTakesOverInPlaceAndAFailedOneIsSaid) {
  Home h;
  testing::TempDir bin;
  const std::string exe = bin.Sub("kesh");
  // The server runs from a private copy, so replacing it never touches the binary the other tests
  // use.
  InstallCopyOver(KESH_BINARY, exe);
  const std::string err = bin.Sub("stderr");
  PipedChild p({exe, "mcp"}, h.Env({"KESH_MCP_POLL_MS=200"}), err);
  p.Send(R"({"jsonrpc":"2.0","id":1,"method":"initialize","params":{"protocolVersion":"2025-06-18","clientInfo":{"name":"t"}}})");
  std::optional<std::string> init = p.Line(10 * kSecond);
  ASSERT_TRUE(init) << testing::ReadFile(err);
  ASSERT_TRUE(HasPrefix(*init, R"({"jsonrpc":"2.0","id":1,"result":)"));

  ::usleep(300000);  // a new modification time
  // The same bytes are installed again, so what sets off the reload is the replaced file and not a
  // different build.
  InstallCopyOver(KESH_BINARY, exe);
  // Nothing was sent since the handshake, so this line comes unasked. It is a notification without
  // an id, telling the client to fetch the tool list again.
  std::optional<std::string> note = p.Line(15 * kSecond);
  ASSERT_TRUE(note) << testing::ReadFile(err);
  EXPECT_EQ(*note, R"({"jsonrpc":"2.0","method":"notifications/tools/list_changed"})");
  // Standard output and the error file are separate channels, so the notification's arrival does
  // not mean this line is written yet; hence the wait.
  ASSERT_TRUE(ErrFileHas(err, "kesh mcp: resumed in place as generation 1 (was kesh ", 5 * kSecond))
      << testing::ReadFile(err);
  EXPECT_NE(testing::ReadFile(err).find("kesh mcp: reloading in place — kesh "), std::string::npos);

  // No second initialize is sent. The new image must serve the request on the old handshake, since
  // the client never sees the reload.
  p.Send(R"({"jsonrpc":"2.0","id":2,"method":"tools/list"})");
  std::optional<std::string> list = p.Line(10 * kSecond);
  ASSERT_TRUE(list);
  auto doc = json::Document::Parse(*list);
  ASSERT_TRUE(doc);
  EXPECT_EQ(doc->root().Get("result").Get("tools").size(), 10u);
  // The same process, holding only its standard streams (and the signal
  // descriptors every verb's start makes in the new image).
  std::vector<std::string> extra;
  // Replacing a process image keeps the pid and each descriptor not marked close-on-exec. Listing
  // /proc for the original pid therefore shows whatever leaked through the reload, and a missing
  // process would fail here too.
  for (const auto& e : std::filesystem::directory_iterator("/proc/" + std::to_string(p.pid()) + "/fd")) {
    const std::string fd = e.path().filename().string();
    if (fd == "0" || fd == "1" || fd == "2") continue;
    // With an error code, a link that cannot be read yields an empty target instead of an
    // exception. Such a descriptor is still reported as extra.
    std::error_code ec;
    const std::string target = std::filesystem::read_symlink(e.path(), ec).string();
    if (target.find("signalfd") != std::string::npos || target.find("eventfd") != std::string::npos) {
      continue;
    }
    extra.push_back(fd + " -> " + target);
  }
  EXPECT_TRUE(extra.empty()) << ::testing::PrintToString(extra);

  // An executable that cannot run.
  ::usleep(300000);
  // The literal is split because a hex escape takes in every hex digit after it, and the E of ELF
  // is one. The length counts 1 byte plus the 14 of the text. The file starts like an ELF binary
  // but has no valid header.
  testing::WriteFile(bin.Sub("broken"), std::string("\x7f" "ELF not really", 15));
  InstallCopyOver(bin.Sub("broken"), exe);
  // Waiting for this line first matters: the calls below expect the stale note to mention the
  // failed attempt.
  ASSERT_TRUE(ErrFileHas(err, "kesh mcp: reload failed, still serving the old build: ", 15 * kSecond))
      << testing::ReadFile(err);
  p.Send(ToolCallLine(3, "work"));
  std::optional<std::string> work = p.Line(10 * kSecond);
  ASSERT_TRUE(work);
  auto wd = json::Document::Parse(*work);
  ASSERT_TRUE(wd);
  const std::string text(*wd->root().Get("result").Get("content").At(0).Get("text").String());
  // The stale note stands in front of the tool's own answer here, while the announcement further
  // down has it at the end.
  EXPECT_TRUE(HasPrefix(text, "(this tool is running an older Kesh than the one on disk and is "
                              "reloading itself — `kesh …` in your shell uses the current one "
                              "meanwhile) The automatic reload was tried and failed ("))
      << text;
  // The reason for the failure, in parentheses, is left open; only the text on both sides is
  // pinned. The tool's own refusal follows on a new line, as no session was given to this server.
  EXPECT_NE(text.find("), so this tool will keep running the older build until the session ends.\n"
                      "Kesh could not work out which session this call came from"),
            std::string::npos)
      << text;
  p.Send(ToolCallLine(4, "identify", R"({"agent":"fenlow"})"));
  std::optional<std::string> id = p.Line(10 * kSecond);
  ASSERT_TRUE(id);
  // identify must answer without any note. The raw line is searched, so this holds whether the
  // reply is a result or an error.
  EXPECT_EQ(id->find("older Kesh"), std::string::npos) << *id;
  EXPECT_EQ(id->find("automatic reload"), std::string::npos) << *id;

  // An announcement that succeeds ends with the stale note, failure and all.
  const std::string page = h.home() + "/brief.md";
  testing::WriteFile(page, "a brief\n");
  p.Send(ToolCallLine(5, "announce", R"({"kind":"doc","ref":")" + page + R"("})"));
  std::optional<std::string> ann = p.Line(10 * kSecond);
  ASSERT_TRUE(ann);
  auto ad = json::Document::Parse(*ann);
  ASSERT_TRUE(ad);
  const std::string said(*ad->root().Get("result").Get("content").At(0).Get("text").String());
  // The success text must come first and untouched, so a reader of the first line sees the
  // announcement and not the note.
  EXPECT_TRUE(HasPrefix(said, "announced document " + page + "\n")) << said;
  EXPECT_NE(said.find("shown to your owner.\n\nNOTE: Kesh was updated after this session started, "
                      "and this tool is still running the older build. It reloads itself within a "
                      "few seconds — you need do nothing. The automatic reload was tried and failed ("),
            std::string::npos)
      << said;
  EXPECT_TRUE(HasSuffix(said, "run the same thing in your shell (`kesh …`), which uses the current "
                              "binary."))
      << said;
}

}  // namespace
}  // namespace kesh::cli
