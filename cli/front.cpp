// Entry of the command-line tool on the search path. What scripts call most
// (version, help, search, get) and install run here, in a program that links
// little more than the index, so that it starts like a small tool; every
// other subcommand belongs to the full program (libexec/lorvix/lorvix-cli
// beside this one's folder), which this process becomes with the same
// arguments, so that its libraries load only for the subcommands that use them.
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <string_view>
#include <system_error>

#include <fmt/format.h>

#include "cli/cmd_get.hpp"
#include "cli/cmd_install.hpp"
#include "cli/cmd_search.hpp"
#include "cli/console.hpp"
#include "cli/usage.hpp"

namespace {

namespace fs = std::filesystem;
using namespace lorvix;

struct Light {
  std::string_view name;
  int (*run)(std::span<const std::string> args);
};

constexpr Light kLight[] = {
    {"-h", usage::print_usage},   {"--help", usage::print_usage}, {"help", usage::print_usage},
    {"version", usage::print_version}, {"search", cmd_search::run},  {"get", cmd_get::run},
    {"install", cmd_install::run},
};

fs::path full_program() {
  std::error_code ec;
  const fs::path exe = fs::read_symlink("/proc/self/exe", ec);
  if (!ec) {
    fs::path beside = exe.parent_path().parent_path() / "libexec" / "lorvix" / "lorvix-cli";
    if (fs::exists(beside, ec)) return beside;
  }
  return LORVIX_FULL_CLI;
}

}  // namespace

int main(int argc, char** argv) {
  const std::string_view name = argc > 1 ? argv[1] : "help";
  for (const auto& light : kLight) {
    if (light.name != name) continue;
    auto args = usage::checked_args(argc, argv);
    if (!args) std::exit(console::finish(1));
    std::exit(console::finish(light.run(std::span<const std::string>(*args).subspan(1))));
  }
  const fs::path full = full_program();
  ::execv(full.c_str(), argv);
  const int error = errno;
  console::err_line(fmt::format("无法启动 {}：{}", full.string(), std::strerror(error)));
  std::exit(console::finish(127));
}
