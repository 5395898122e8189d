// lorvix-invoke run as a real process: one-shot replies and exit codes, and
// the line mode answering each line at once with state kept across lines.
#include <fcntl.h>
#include <poll.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <cstdlib>
#include <fstream>
#include <iterator>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

namespace {

using nlohmann::json;

// A child process with pipes on its three standard streams.
class Child {
 public:
  // The child inherits the environment as it stands at the fork, so a test must set its variables
  // before constructing this. The first string is the program's path, which execv takes as given,
  // without a PATH search.
  explicit Child(std::vector<std::string> argv) {
    int in[2], out[2], err[2];
    EXPECT_EQ(pipe(in), 0);
    EXPECT_EQ(pipe(out), 0);
    EXPECT_EQ(pipe(err), 0);
    pid_ = fork();
    if (pid_ == 0) {
      dup2(in[0], 0);
      dup2(out[1], 1);
      dup2(err[1], 2);
      // Once duplicated, the originals must go: a child still holding the write end of its own
      // stdin would never see end of input.
      for (int fd : {in[0], in[1], out[0], out[1], err[0], err[1]}) close(fd);
      std::vector<char*> args;
      for (auto& a : argv) args.push_back(a.data());
      args.push_back(nullptr);
      execv(args[0], args.data());
      // Reached only when execv fails. _exit skips the exit handlers and stdio buffers copied from
      // the test process, and 127 then shows up in wait().
      _exit(127);
    }
    // The parent drops the child's ends too; with out[1] or err[1] still open here, drain() would
    // never reach end of file.
    close(in[0]);
    close(out[1]);
    close(err[1]);
    in_ = in[1];
    out_ = out[0];
    err_ = err[0];
  }
  // Stdin closes before the wait because a child in line mode runs until its input ends; the other
  // order could block forever.
  ~Child() {
    close_stdin();
    if (pid_ > 0) wait();
    close(out_);
    close(err_);
  }

  void write_line(const std::string& line) { write(line + "\n"); }
  // A pipe may take only part of the data, so the loop resumes at `done`. A failed ASSERT leaves
  // this function only, and the calling test carries on.
  void write(const std::string& data) {
    for (std::size_t done = 0; done < data.size();) {
      const ssize_t n = ::write(in_, data.data() + done, data.size() - done);
      ASSERT_GT(n, 0);
      done += static_cast<std::size_t>(n);
    }
  }
  void close_stdin() {
    if (in_ >= 0) close(in_);
    // The reset makes a second call do nothing, so a test may close stdin early and leave the
    // destructor to run as usual.
    in_ = -1;
  }
  // One line of standard output; empty when none arrives within 10 s.
  std::string read_line() {
    std::string line;
    char c;
    pollfd p{out_, POLLIN, 0};
    // Reading single bytes leaves whatever follows the line feed in the pipe for the next
    // read_line() or rest_of_stdout(). The timeout restarts with each byte.
    while (poll(&p, 1, 10000) > 0 && ::read(out_, &c, 1) == 1) {
      if (c == '\n') return line;
      line += c;
    }
    // End of file or a timeout also lands here, returning whatever part of a line had arrived.
    return line;
  }
  // Blocks until every write end of the pipe is closed, normally at the child's exit, so in line
  // mode call close_stdin() first.
  static std::string drain(int fd) {
    std::string all;
    char buf[4096];
    ssize_t n;
    while ((n = ::read(fd, buf, sizeof buf)) > 0) all.append(buf, static_cast<size_t>(n));
    return all;
  }
  std::string rest_of_stdout() { return drain(out_); }
  std::string all_stderr() { return drain(err_); }
  // Returns the exit code, or -1 when a signal ended the child. Call it at most once: pid_ becomes
  // -1, which tells the destructor that the child is already reaped.
  int wait() {
    int status = 0;
    waitpid(pid_, &status, 0);
    pid_ = -1;
    return WIFEXITED(status) ? WEXITSTATUS(status) : -1;
  }

 private:
  pid_t pid_ = -1;
  int in_ = -1, out_ = -1, err_ = -1;
};

TEST(LorvixInvoke, OneShotPrintsResultOrRejection) {
  {
    Child c({LORVIX_INVOKE_FIXTURE_BIN, "counter_add", R"({"by":5})"});
    c.close_stdin();
    EXPECT_EQ(c.rest_of_stdout(), "5\n");
    EXPECT_EQ(c.wait(), 0);
  }
  {
    Child c({LORVIX_INVOKE_FIXTURE_BIN, "fail_io", R"({"detail":"占用"})"});
    EXPECT_EQ(c.rest_of_stdout(), "");
    json err = json::parse(c.all_stderr());
    EXPECT_EQ(err["kind"], "fileEvent");
    EXPECT_EQ(err["detail"], "占用");
    EXPECT_EQ(c.wait(), 1);
  }
  {
    Child c({LORVIX_INVOKE_BIN, "no_such_command", "{}"});
    // Compared as raw bytes: a rejection that is plain text is still printed as a quoted JSON
    // string, while fail_io above yields an object.
    EXPECT_EQ(c.all_stderr(), "\"Command no_such_command not found\"\n");
    EXPECT_EQ(c.wait(), 1);
  }
  {
    Child c({LORVIX_INVOKE_FIXTURE_BIN, "counter_add", "{}"});
    EXPECT_EQ(json::parse(c.all_stderr()),
              json("invalid args `by` for command `counter_add`: command counter_add missing required key by"));
    EXPECT_EQ(c.wait(), 1);
  }
}

TEST(LorvixInvoke, ByteBodiesArePrintedAsBase64) {
  {
    Child c({LORVIX_INVOKE_FIXTURE_BIN, "bytes_of", R"({"text":"%PDF-"})"});
    // One-shot mode prints the base64 bare, without JSON quotes; line mode below carries it as a
    // string under "ok".
    EXPECT_EQ(c.rest_of_stdout(), "JVBERi0=\n");
    EXPECT_EQ(c.wait(), 0);
  }
  Child c({LORVIX_INVOKE_FIXTURE_BIN});
  c.write_line(R"(bytes_of {"text":"ab"})");
  EXPECT_EQ(c.read_line(), R"({"ok":"YWI="})");
  c.close_stdin();
  EXPECT_EQ(c.wait(), 0);
}

TEST(LorvixInvoke, RenderSettingsSetWritesTheFile) {
  // Must be a writable array, since mkdtemp replaces the X characters in place.
  char tmpl[] = "/tmp/lorvix-invoke-XXXXXX";
  std::string dir = mkdtemp(tmpl);
  ::setenv("LORVIX_APP_CONFIG_DIR", (dir + "/cfg").c_str(), 1);
  {
    Child c({LORVIX_INVOKE_BIN, "render_settings_set", R"({"engine":"xelatex"})"});
    EXPECT_EQ(c.rest_of_stdout(), "{\"engine\":\"xelatex\"}\n");
    EXPECT_EQ(c.wait(), 0);
  }
  std::ifstream file(dir + "/cfg/render-settings.json", std::ios::binary);
  std::string bytes((std::istreambuf_iterator<char>(file)), std::istreambuf_iterator<char>());
  // The file holds the exact JSON with no line feed at its end, unlike the reply on stdout.
  EXPECT_EQ(bytes, R"({"engine":"xelatex"})");
  {
    // A second process has no memory of the first, so this answer has to come from the saved file.
    Child c({LORVIX_INVOKE_BIN, "render_settings_get"});
    EXPECT_EQ(c.rest_of_stdout(), "{\"engine\":\"xelatex\"}\n");
  }
  ::unsetenv("LORVIX_APP_CONFIG_DIR");
  std::system(("rm -rf '" + dir + "'").c_str());
}

TEST(LorvixInvoke, AiUpdateSettingsWritesTheLibrarySettingsFile) {
  char tmpl[] = "/tmp/lorvix-invoke-XXXXXX";
  const std::string dir = mkdtemp(tmpl);
  const std::string lib = dir + "/library";
  // Works on a copy, so the sample library in the source tree stays unchanged. LORVIX_SOURCE_DIR
  // must be a string literal for the pieces to join.
  std::system(("cp -r '" LORVIX_SOURCE_DIR "/resources/sample-library' '" + lib + "'").c_str());
  ::setenv("LORVIX_APP_CONFIG_DIR", (dir + "/cfg").c_str(), 1);
  {
    Child c({LORVIX_INVOKE_BIN, "ai_update_settings",
             json{{"libPath", lib}, {"defaultProvider", {{"kind", "ollama"}}}, {"ollamaEndpoint", "http://127.0.0.1:11434"}}
                 .dump()});
    json reply = json::parse(c.rest_of_stdout());
    // Arguments go in with camelCase keys, while the reply and the saved file use snake_case.
    EXPECT_EQ(reply["default_provider"]["kind"], "ollama");
    EXPECT_EQ(reply["consented"], false);
    EXPECT_EQ(c.wait(), 0);
  }
  std::ifstream file(lib + "/.index/ai-settings.json", std::ios::binary);
  std::string bytes((std::istreambuf_iterator<char>(file)), std::istreambuf_iterator<char>());
  // A byte comparison, so key order, the two-space indent and the unset fields written as "" or
  // null are all fixed. "consented" appears in the reply but not in the file.
  EXPECT_EQ(bytes,
            "{\n  \"default_provider\": {\n    \"kind\": \"ollama\"\n  },\n"
            "  \"ollama_endpoint\": \"http://127.0.0.1:11434\",\n  \"lmstudio_endpoint\": \"\",\n"
            "  \"milm_endpoint\": \"\",\n  \"selected_model\": null,\n  \"embedding_model\": null\n}");
  ::unsetenv("LORVIX_APP_CONFIG_DIR");
  std::system(("rm -rf '" + dir + "'").c_str());
}

// A browser opener that talks writes nothing into the reply stream, in
// either mode.
TEST(LorvixInvoke, AChattyBrowserOpenerLeavesTheReplyStreamClean) {
  char tmpl[] = "/tmp/lorvix-invoke-XXXXXX";
  const std::string dir = mkdtemp(tmpl);
  {
    // The inner block closes the script before it is run; Linux refuses to execute a file that is
    // still open for writing.
    std::ofstream opener(dir + "/xdg-open");
    opener << "#!/bin/sh\necho \"Opening $1 in a new window\"\necho 'gio: warning' >&2\n";
  }
  ASSERT_EQ(::chmod((dir + "/xdg-open").c_str(), 0700), 0);
  const std::string saved = std::getenv("PATH") ? std::getenv("PATH") : "";
  ::setenv("PATH", (dir + ":/usr/bin:/bin").c_str(), 1);
  {
    Child c({LORVIX_INVOKE_BIN, "open_doc_url", R"({"action":"help"})"});
    c.close_stdin();
    EXPECT_EQ(c.rest_of_stdout(), "null\n");
    EXPECT_EQ(c.wait(), 0);
  }
  {
    Child c({LORVIX_INVOKE_BIN});
    c.write_line(R"(open_doc_url {"action":"privacy"})");
    c.write_line(R"(open_doc_url {"action":"none"})");
    c.close_stdin();
    const std::string replies = c.rest_of_stdout();
    EXPECT_EQ(replies.find("Opening"), std::string::npos) << replies;
    // The unknown action is rejected on its own line and the process still exits with 0, since in
    // line mode a rejection is a reply.
    EXPECT_TRUE(replies.starts_with("{\"ok\":null}\n{\"err\":")) << replies;
    EXPECT_EQ(c.wait(), 0);
  }
  ::setenv("PATH", saved.c_str(), 1);
  std::system(("rm -rf '" + dir + "'").c_str());
}

// What arrives at once is split into its lines: one longer than a read's
// block (three of them and a piece), a CRLF ending, a blank line, and a last
// line without a line feed, each answered in its order.
TEST(LorvixInvoke, LineModeSplitsWhatArrivesTogether) {
  Child c({LORVIX_INVOKE_FIXTURE_BIN});
  const std::string padding(3 * 64 * 1024 + 17, 'x');
  // The counter runs 1, then 1+2=3, then 3+4=7. The blank line gets no reply, and the unknown
  // "padding" key is ignored.
  c.write(R"(counter_add {"by":1})" "\r\n\n" R"(counter_add {"by":2,"padding":")" + padding + R"("})" "\n"
          R"(counter_add {"by":4})");
  c.close_stdin();
  EXPECT_EQ(c.rest_of_stdout(), "{\"ok\":1}\n{\"ok\":3}\n{\"ok\":7}\n");
  EXPECT_EQ(c.wait(), 0);
}

TEST(LorvixInvoke, LineModeAnswersEachLineAtOnceAndKeepsState) {
  Child c({LORVIX_INVOKE_FIXTURE_BIN});
  // Each reply is read before the next line is written: replies are flushed at once.
  c.write_line(R"(counter_add {"by":2})");
  EXPECT_EQ(c.read_line(), R"({"ok":2})");
  c.write_line(R"(counter_add {"by":3,"extra":true})");
  EXPECT_EQ(c.read_line(), R"({"ok":5})");
  c.write_line(R"(emit_progress {"steps":2})");
  // Events share stdout with the replies and come before the reply of the command that raised
  // them: two steps give two events, then "ok".
  EXPECT_EQ(c.read_line(), R"({"event":"import://progress","payload":{"step":1}})");
  EXPECT_EQ(c.read_line(), R"({"event":"import://progress","payload":{"step":2}})");
  EXPECT_EQ(c.read_line(), R"({"ok":2})");
  c.write_line(R"(counter_add {"by":"x"})");
  EXPECT_EQ(json::parse(c.read_line())["err"],
            "invalid args `by` for command `counter_add`: invalid type: string \"x\", expected u32");
  c.write_line("counter_add {not json");
  EXPECT_TRUE(json::parse(c.read_line())["err"].is_string());
  // Nothing is read for this blank line, so the next read_line() must already be the answer to
  // fail_io.
  c.write_line("");
  c.write_line(R"(fail_io {"detail":"x"})");
  EXPECT_EQ(json::parse(c.read_line())["err"]["code"], "E-FILE-LOCKED");
  // Command names are case-sensitive, so the capital letter makes this one unknown.
  c.write_line("Counter_add {}");
  EXPECT_EQ(c.read_line(), R"({"err":"Command Counter_add not found"})");
  c.close_stdin();
  // An empty remainder shows that no line, the blank one included, produced an extra reply.
  EXPECT_EQ(c.rest_of_stdout(), "");
  EXPECT_EQ(c.wait(), 0);
}

}  // namespace
