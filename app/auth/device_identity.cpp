// The device identifier from the system's machine id.
#include "app/auth/device_identity.hpp"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <system_error>

#include <fmt/format.h>
#include <openssl/sha.h>

#include "app/logging/unique_fd.hpp"

namespace lorvix::device_identity {
namespace fs = std::filesystem;
namespace {

// The machine id is one short line; anything much longer is not one.
constexpr std::size_t kMaxIdBytes = 4096;

Result<std::string> read_id(const fs::path& path) {
  logging::UniqueFd fd(::open(path.c_str(), O_RDONLY | O_NONBLOCK | O_CLOEXEC));
  if (!fd) return fail(std::error_code(errno, std::generic_category()).message());
  struct stat st {};
  if (::fstat(fd.get(), &st) != 0) return fail(std::error_code(errno, std::generic_category()).message());
  if (!S_ISREG(st.st_mode)) return fail("not a regular file");
  std::string text(kMaxIdBytes, '\0');
  ssize_t n;
  do n = ::read(fd.get(), text.data(), text.size());
  while (n < 0 && errno == EINTR);
  if (n < 0) return fail(std::error_code(errno, std::generic_category()).message());
  text.resize(static_cast<std::size_t>(n));
  auto first = text.find_first_not_of(" \t\r\n");
  if (first == std::string::npos) return fail("empty");  // an unset id would be the same everywhere
  auto last = text.find_last_not_of(" \t\r\n");
  return text.substr(first, last - first + 1);
}

}  // namespace

Result<std::string> stable_device_id_from(std::span<const fs::path> sources) {
  std::string why;
  for (const fs::path& source : sources) {
    auto id = read_id(source);
    if (!id) {
      why += fmt::format("{}{}：{}", why.empty() ? "" : "；", source.string(), id.error());
      continue;
    }
    unsigned char md[SHA256_DIGEST_LENGTH];
    SHA256(reinterpret_cast<const unsigned char*>(id->data()), id->size(), md);
    std::string hex;
    for (unsigned char b : md) hex += fmt::format("{:02x}", b);
    return hex;
  }
  return fail(fmt::format("读取机器标识失败：{}", why));
}

Result<std::string> stable_device_id(const fs::path& /*config_dir*/) {
  return stable_device_id_from(kMachineIdFiles);
}

}  // namespace lorvix::device_identity
