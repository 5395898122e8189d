// The one-shot and the line-by-line modes of lorvix-invoke.
#include "tools/lorvix-invoke/invoke.hpp"

#include <unistd.h>

#include <cerrno>
#include <memory>
#include <mutex>
#include <string>

#include "core/base/base64.hpp"

namespace lorvix::invoke {
namespace {

using nlohmann::json;

// Compact JSON text; a value that cannot be written (stray bytes) becomes the
// writer's message as a JSON string, as the dispatcher does. A byte body is
// printed as base64: on its own line alone, inside a line as a JSON string.
template <class J>
std::string dump(const J& j) {
  if (j.is_binary()) {
    const auto& bytes = j.get_binary();
    return base64::encode(std::string_view(reinterpret_cast<const char*>(bytes.data()), bytes.size()));
  }
  try {
    return j.dump(-1, ' ', false);
  } catch (const nlohmann::json::exception& e) {
    return json(e.what()).dump(-1, ' ', false, json::error_handler_t::replace);
  }
}

// Writes whole lines, flushed at once; events may come from worker threads.
class LineOut {
 public:
  explicit LineOut(std::FILE* f) : f_(f) {}
  void line(const std::string& text) {
    std::lock_guard lock(mutex_);
    std::fwrite(text.data(), 1, text.size(), f_);
    std::fputc('\n', f_);
    std::fflush(f_);
  }

 private:
  std::mutex mutex_;
  std::FILE* f_;
};

class PrintingEvents final : public commands::EventSink {
 public:
  explicit PrintingEvents(std::shared_ptr<LineOut> out) : out_(std::move(out)) {}
  void emit(std::string_view event, nlohmann::ordered_json payload) override {
    nlohmann::ordered_json line = nlohmann::ordered_json::object();
    line["event"] = event;
    line["payload"] = std::move(payload);
    out_->line(dump(line));
  }

 private:
  std::shared_ptr<LineOut> out_;  // shared with worker threads that outlive a call
};

Result<json, std::string> parse_args(std::string_view text) {
  size_t start = text.find_first_not_of(" \t\r");
  if (start == std::string_view::npos) return json::object();
  json j = json::parse(text.substr(start), nullptr, false);
  if (j.is_discarded()) return fail(std::string("arguments are not valid JSON: ") + std::string(text.substr(start)));
  return j;
}

int one_shot(const commands::Registry& registry, commands::AppHandle& app, std::string_view name,
             std::string_view args, LineOut& out, LineOut& err) {
  auto payload = parse_args(args);
  if (!payload) {
    err.line(dump(json(payload.error())));
    return 1;
  }
  auto r = registry.invoke(name, commands::Payload{std::move(*payload)}, app);
  if (r) {
    out.line(dump(*r));
    return 0;
  }
  err.line(dump(r.error().payload()));
  return 1;
}

// The lines of the input as they come: read in blocks of whatever the pipe
// holds (up to 64 KiB), so that a line is answered once it is whole and a
// long one is not read a character at a time; a last line without a line
// feed counts too.
class LineReader {
 public:
  explicit LineReader(int fd) : fd_(fd) {}

  bool next(std::string& line) {
    for (;;) {
      if (const std::size_t end = buffer_.find('\n', scanned_); end != std::string::npos) {
        line.assign(buffer_, start_, end - start_);
        start_ = scanned_ = end + 1;
        return true;
      }
      scanned_ = buffer_.size();
      if (ended_) {
        if (start_ == buffer_.size()) return false;
        line.assign(buffer_, start_);
        start_ = scanned_ = buffer_.size();
        return true;
      }
      buffer_.erase(0, start_);
      scanned_ -= start_;
      start_ = 0;
      char block[64 * 1024];
      const ssize_t n = ::read(fd_, block, sizeof block);
      if (n < 0 && errno == EINTR) continue;
      if (n <= 0) ended_ = true;
      else buffer_.append(block, static_cast<std::size_t>(n));
    }
  }

 private:
  int fd_;
  std::string buffer_;
  std::size_t start_ = 0;    // where the next line begins
  std::size_t scanned_ = 0;  // searched for a line feed up to here
  bool ended_ = false;
};

void stream(const commands::Registry& registry, commands::AppHandle& app, int in, LineOut& out) {
  LineReader lines(in);
  std::string line;
  while (lines.next(line)) {
    if (!line.empty() && line.back() == '\r') line.pop_back();
    size_t start = line.find_first_not_of(" \t");
    if (start == std::string::npos) continue;
    size_t end = line.find_first_of(" \t", start);
    std::string_view name = std::string_view(line).substr(start, end == std::string::npos ? end : end - start);
    std::string_view rest = end == std::string::npos ? std::string_view() : std::string_view(line).substr(end);
    commands::Reply reply = commands::Reply::object();  // keeps the result's key order
    if (auto payload = parse_args(rest); !payload) {
      reply["err"] = payload.error();
    } else if (auto r = registry.invoke(name, commands::Payload{std::move(*payload)}, app)) {
      if (r->is_binary()) reply["ok"] = dump(*r);
      else reply["ok"] = std::move(*r);
    } else {
      reply["err"] = r.error().payload();
    }
    out.line(dump(reply));
  }
}

}  // namespace

int run(const commands::Registry& registry, commands::StateRegistry& states, int argc, char** argv, int in,
        std::FILE* out_file, std::FILE* err_file) {
  auto out = std::make_shared<LineOut>(out_file);
  auto err = std::make_shared<LineOut>(err_file);
  if (argc > 3) {
    err->line("usage: lorvix-invoke [NAME [JSON]]");
    return 1;
  }
  if (argc >= 2) {
    commands::AppHandle app{states, std::make_shared<PrintingEvents>(err)};
    return one_shot(registry, app, argv[1], argc == 3 ? argv[2] : "", *out, *err);
  }
  commands::AppHandle app{states, std::make_shared<PrintingEvents>(out)};
  stream(registry, app, in, *out);
  return 0;
}

}  // namespace lorvix::invoke
