// Which program of libexec/lorvix/ runs each subcommand. `lorvix` on the
// search path only looks the name up here and becomes that program with the
// same arguments, so that a subcommand loads the libraries its own program
// links and nothing else. Header only and owned by no area: the front, which
// builds on nothing of ours and links only the C library, includes it.
#pragma once

#include <string_view>

namespace lorvix::programs {

struct Route {
  std::string_view subcommand;
  std::string_view program;
};

// No arguments, help, version, and every name no row holds (which that
// program answers with the usage).
inline constexpr std::string_view kHelp = "lorvix-help";

inline constexpr Route kRoutes[] = {
    {"config", "lorvix-config"},
    {"install", "lorvix-install"},
    {"search", "lorvix-search"},
    {"get", "lorvix-search"},
    {"lint", "lorvix-lint"},
    {"migrate", "lorvix-lint"},
    {"scan", "lorvix-scan"},
    {"migrate-library", "lorvix-scan"},
    {"export", "lorvix-pack"},
    {"import", "lorvix-pack"},
    {"compose", "lorvix-compose"},
    {"import-ocr", "lorvix-import-ocr"},
    {"serve", "lorvix-serve"},
};

constexpr std::string_view program_of(std::string_view subcommand) {
  for (const Route& route : kRoutes)
    if (route.subcommand == subcommand) return route.program;
  return kHelp;
}

}  // namespace lorvix::programs
