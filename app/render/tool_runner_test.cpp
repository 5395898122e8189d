/*
 * These tests pin down how external tools are run and how their output becomes diagnostic text.
 * Most go through run_in_box, which hands a shell script to run_sandboxed with a fresh TempDir as
 * its working directory, then check the returned Result: exit status, bytes of both streams, error
 * text and elapsed time. One test calls run_command_with_timeout directly to see a program fail to
 * start. The last three feed fixed strings to the text helpers and start no process.
 */
#include "app/render/tool_runner.hpp"

#include <gtest/gtest.h>

#include <chrono>

#include "app/render/tex_engine.hpp"
#include "tests/support/scratch.hpp"

namespace lorvix::render {
namespace {

using namespace std::chrono_literals;
using test_support::TempDir;

const sandbox::Env kEnv = {{"PATH", "/usr/bin:/bin"}};

// A shell script run inside the sandbox, writing only below `dir`.
Result<ProcessOutput, ToolError> run_in_box(const fs::path& dir, const std::string& script,
                                              std::chrono::nanoseconds limit = 20s) {
  // The directory is mounted at its own path, so paths mean the same inside and outside the
  // sandbox.
  return run_sandboxed("/bin/sh", TexInvocation{.args = {"-c", script},
                                                .cwd = dir,
                                                .mounts = {{dir, dir, true}},
                                                .env = kEnv,
                                                .timeout = limit});
}

// A tool that runs and fails is still a value, not an error: the Result holds the output and the
// status text carries the code.
TEST(ToolRunner, NonZeroExitIsAFinishedRunWithBothOutputs) {
  TempDir dir;
  auto run = run_in_box(dir.path(), "echo out; echo err >&2; exit 3");
  ASSERT_TRUE(run) << run.error();
  EXPECT_FALSE(run->success());
  EXPECT_EQ(run->status_text(), "退出码 3");
  EXPECT_EQ(run->stdout_bytes, "out\n");
  EXPECT_EQ(run->stderr_bytes, "err\n");
}

TEST(ToolRunner, MegabytesOnBothPipesArriveWhole) {
  TempDir dir;
  // Interleaved, so a runner that drained one pipe after the other would
  // leave the tool blocked on the other. (The sandbox has no /dev/zero.)
  auto run = run_in_box(dir.path(),
                        "i=0; while [ $i -lt 6 ]; do printf '%700000s' '' | tr ' ' o; "
                        "printf '%500000s' '' | tr ' ' e >&2; i=$((i+1)); done");
  ASSERT_TRUE(run) << run.error();
  EXPECT_TRUE(run->success());
  // Six rounds of 700,000 bytes make 4,200,000 on stdout, and six of 500,000 make 3,000,000 on
  // stderr, far beyond what a pipe buffers.
  EXPECT_EQ(run->stdout_bytes, std::string(4'200'000, 'o'));
  EXPECT_EQ(run->stderr_bytes, std::string(3'000'000, 'e'));
}

TEST(ToolRunner, StandardInputIsTheNullDevice) {
  TempDir dir;
  // cat must meet end of file at once; an inherited terminal or open pipe would keep it waiting
  // until the time limit.
  auto run = run_in_box(dir.path(), "cat; echo end");
  ASSERT_TRUE(run) << run.error();
  EXPECT_EQ(run->stdout_bytes, "end\n");
}

TEST(ToolRunner, TimeOutKillsTheWholeTreeAtTheLimit) {
  struct Case {
    const char* name;
    const char* script;
  };
  const Case cases[] = {
      {"plain", "sleep 60"},
      // A detached grandchild keeps both pipes open: it must die with the tool.
      {"grandchild holds the pipes", "setsid sleep 60 & sleep 60"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    TempDir dir;
    const auto started = std::chrono::steady_clock::now();
    auto run = run_in_box(dir.path(), c.script, 300ms);
    const auto took = std::chrono::steady_clock::now() - started;
    ASSERT_FALSE(run);
    EXPECT_EQ(run.error(), "/usr/bin/bwrap 工具超时（超过 300 ms）; cwd=" + dir.path().string());
    // The bound is loose for slow machines, yet far below the 60 seconds the sleeps would take.
    EXPECT_LT(took, 10s);
  }
}

TEST(ToolRunner, AGrandchildLeftBehindDoesNotHoldUpAFinishedRun) {
  TempDir dir;
  const auto started = std::chrono::steady_clock::now();
  auto run = run_in_box(dir.path(), "(setsid sleep 60 &); echo done");
  ASSERT_TRUE(run) << run.error();
  EXPECT_EQ(run->stdout_bytes, "done\n");
  // The detached sleep inherits both pipes, so a runner waiting for them to close would hit the 20
  // s limit and fail this bound.
  EXPECT_LT(std::chrono::steady_clock::now() - started, 10s);
}

TEST(ToolRunner, ProgramThatCannotStart) {
  TempDir dir;
  auto run = run_command_with_timeout(sandbox::Command{"/nonexistent/tool", {}, dir.path(), {}}, "/nonexistent/tool",
                                      dir.path(), 1s);
  ASSERT_FALSE(run);
  EXPECT_EQ(run.error(), "无法启动 /nonexistent/tool: No such file or directory（系统错误 2）");
  EXPECT_EQ(run.error().kind, ToolError::Kind::cannot_start);
}

TEST(ToolRunner, DiagTailKeepsTheLast1500BytesWithoutSplittingACharacter) {
  struct Case {
    const char* name;
    std::string input;
    std::string expected;
  };
  const std::string two_byte = "\xC3\xA9";  // é
  // In the straddling case the input is 2 + 1499 = 1501 bytes, so a plain cut would start at the
  // second byte of é. That byte goes too, which leaves 1499.
  const Case cases[] = {
      {"short text whole", "abc", "abc"},
      {"exactly 1500", std::string(1500, 'a'), std::string(1500, 'a')},
      {"cut at 1500", "xy" + std::string(1500, 'a'), std::string(1500, 'a')},
      {"character straddling the cut", two_byte + std::string(1499, 'a'), std::string(1499, 'a')},
      {"invalid bytes replaced", "a\xFF" "b", "a\xEF\xBF\xBD" "b"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(diag_tail(c.input), c.expected);
  }
}

TEST(ToolRunner, DiagFromOutputPrefersStandardErrorUnlessBlank) {
  // The chosen stream comes back untrimmed; blankness decides the choice alone.
  EXPECT_EQ(diag_from_output(ProcessOutput{0, "out", " err \n"}), " err \n");
  EXPECT_EQ(diag_from_output(ProcessOutput{0, "out", " \n\t\n"}), "out");
}

TEST(ToolRunner, TexErrorLines) {
  // The limit of 2 is used up by "! First." and the bare "!", so the later errors are dropped. The
  // carriage return is stripped from the first line.
  const std::string log = "x\r\n! First.\r\nl.3 foo\n!\n! Second.\n! Third.\n";
  const auto lines = tex_error_lines(log, 2);
  ASSERT_EQ(lines.size(), 2u);
  EXPECT_EQ(lines[0], "! First.");
  EXPECT_EQ(lines[1], "!");
}

}  // namespace
}  // namespace lorvix::render
