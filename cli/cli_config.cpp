// The tool's configuration locations and its settings file.
#include "cli/cli_config.hpp"

#include <fcntl.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <optional>
#include <sstream>
#include <system_error>

#include <fmt/format.h>
#include <nlohmann/json.hpp>

#include "app/storage/app_config.hpp"
#include "core/base/utf8.hpp"

namespace lorvix::cli_config {
namespace fs = std::filesystem;
namespace {

// An environment variable that is set and valid UTF-8.
std::optional<std::string> env_text(const char* name) {
  const char* v = std::getenv(name);
  if (v == nullptr || !utf8::is_valid(v)) return std::nullopt;
  return std::string(v);
}

// The per-user configuration folder; a relative XDG_CONFIG_HOME is ignored.
std::optional<fs::path> user_config_home() {
  if (auto xdg = env_text("XDG_CONFIG_HOME"); xdg && !xdg->empty() && xdg->front() == '/') {
    return fs::path(*xdg);
  }
  if (auto home = env_text("HOME")) return fs::path(*home) / ".config";
  return std::nullopt;
}

std::string errno_text(int err) { return std::error_code(err, std::generic_category()).message(); }

struct Fd {
  int fd = -1;
  explicit Fd(int f) : fd(f) {}
  Fd(const Fd&) = delete;
  Fd& operator=(const Fd&) = delete;
  ~Fd() {
    if (fd >= 0) ::close(fd);
  }
  // Closes now so that a failing close is seen.
  bool close() {
    int f = fd;
    fd = -1;
    return ::close(f) == 0;
  }
};

// Replaces `target` with `bytes` so that readers and a crash leave either the
// old or the new file: temporary file beside it, flushed, renamed, folder flushed.
Result<void> replace_file(const fs::path& target, std::string_view bytes) {
  fs::path tmp = target;
  tmp.replace_filename(fmt::format(".{}.tmp-{}", target.filename().string(), ::getpid()));
  Fd file(::open(tmp.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0666));
  if (file.fd < 0) return fail(errno_text(errno));
  auto abandon = [&](int err) {
    ::unlink(tmp.c_str());
    return fail(errno_text(err));
  };
  for (std::size_t done = 0; done < bytes.size();) {
    ssize_t n = ::write(file.fd, bytes.data() + done, bytes.size() - done);
    if (n < 0) {
      if (errno == EINTR) continue;
      return abandon(errno);
    }
    done += static_cast<std::size_t>(n);
  }
  if (::fsync(file.fd) != 0 || !file.close()) return abandon(errno);
  if (::rename(tmp.c_str(), target.c_str()) != 0) return abandon(errno);
  fs::path dir = target.parent_path().empty() ? fs::path(".") : target.parent_path();
  Fd folder(::open(dir.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
  if (folder.fd < 0 || ::fsync(folder.fd) != 0) return fail(errno_text(errno));
  return {};
}

}  // namespace

fs::path app_config_dir() {
  if (auto dir = env_text("LORVIX_APP_CONFIG_DIR"); dir && !utf8::trim(*dir).empty()) {
    return fs::path(*dir);
  }
  if (auto base = user_config_home()) return *base / app_config::kIdentifier;
  return fs::path(".") / app_config::kIdentifier;
}

fs::path config_path() {
  if (auto base = user_config_home()) return *base / "lorvix" / "cli-config.json";
  return fs::path(".") / "cli-config.json";
}

Config load() {
  std::ifstream in(config_path(), std::ios::binary);
  if (!in) return {};
  std::ostringstream buf;
  buf << in.rdbuf();
  if (in.bad()) return {};
  const std::string text = std::move(buf).str();
  // The reader takes JSON text only; a byte-order mark is not JSON.
  if (text.starts_with("\xEF\xBB\xBF")) return {};
  auto json = nlohmann::json::parse(text, nullptr, /*allow_exceptions=*/false);
  if (!json.is_object()) return {};
  Config config;
  for (const auto& [key, value] : json.items()) {
    if (!value.is_string()) return {};
    config.emplace(key, value.get<std::string>());
  }
  return config;
}

std::string serialise(const Config& config) {
  // nlohmann's pretty form is exactly ours: "{}" when empty, else one member a line.
  return nlohmann::json(config).dump(2);
}

Result<void> save(const Config& config) {
  const fs::path path = config_path();
  if (path.has_parent_path()) {
    std::error_code ec;
    fs::create_directories(path.parent_path(), ec);
    if (ec) return fail(fmt::format("创建配置目录失败：{}", ec.message()));
  }
  std::string text;
  try {
    text = serialise(config);
  } catch (const nlohmann::json::exception& e) {
    return fail(fmt::format("序列化配置失败：{}", e.what()));
  }
  if (auto written = replace_file(path, text); !written) {
    return fail(fmt::format("写入配置文件失败：{}", written.error()));
  }
  return {};
}

}  // namespace lorvix::cli_config
