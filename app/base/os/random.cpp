// getrandom(2) without flags: blocks only until the kernel's pool is
// initialised at boot, never afterwards.
#include "app/base/os/random.hpp"

#include <sys/random.h>

#include <cerrno>
#include <vector>

#include "core/base/hex.hpp"

namespace lorvix::os {

IoResult<> random_bytes(std::span<unsigned char> out) {
  std::size_t got = 0;
  while (got < out.size()) {
    const ssize_t n = ::getrandom(out.data() + got, out.size() - got, 0);
    if (n < 0) {
      if (errno == EINTR) continue;
      return fail(IoError::from_errno(errno));
    }
    got += static_cast<std::size_t>(n);
  }
  return {};
}

IoResult<std::string> random_hex(std::size_t bytes) {
  std::vector<unsigned char> raw(bytes);
  TRY(random_bytes(raw));
  return hex::lower(raw);
}

}  // namespace lorvix::os
