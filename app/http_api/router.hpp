// The seven REST routes onto the six tools of the dispatcher: recognising a
// method and path, decoding segments and queries, the body limit, the tool
// arguments of each route and the mapping of every outcome to a status and
// an error body {"error":{"code","message"}}.
#pragma once

#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>

#include <nlohmann/json.hpp>

#include "app/base/net/server.hpp"
#include "app/mcp/tools.hpp"
#include "app/http_api/error.hpp"
#include "core/base/result.hpp"

namespace lorvix::http_api::router {

inline constexpr std::uint64_t kBodyLimit = 4194304;

// In this order; the order is also that of the tool table.
enum class Route { ListLibraries, ListQuestions, GetQuestion, Search, Compose, CreateQuestion, Lint };

struct RouteMatch {
  Route route = Route::ListLibraries;
  std::string lib;  // decoded; empty for ListLibraries
  std::string qid;  // decoded; GetQuestion only
  bool operator==(const RouteMatch&) const = default;
};

// GET and POST under /api/v1/libraries only; `path` without the query.
std::optional<RouteMatch> match_route(std::string_view method, std::string_view path);
// Percent-decoding of one path segment ("+" stays), lossy UTF-8.
std::string decode_segment(std::string_view segment);
std::string_view tool_name(Route route);

// The name a request's `lib` must carry: the root's last normal component
// (a trailing "/" ignored), lossy UTF-8; empty when there is none.
std::string library_name(const std::filesystem::path& root);

// The arguments of a question list: "query", "subject", "typeFilter" and
// "limit" from the query string (form-decoded, the last of a repeated name).
nlohmann::json list_questions_args(std::string_view query);

// The compact error body; empty if it cannot be written.
std::string build_error_bytes(std::string_view code, std::string_view message);
net::Response json_response(unsigned status, const nlohmann::json& value);
net::Response error_response(unsigned status, std::string_view code, std::string_view message);

// The tool arguments a request carries, or why they cannot be read; none
// stands for "call the tool without arguments".
ApiResult<std::optional<nlohmann::json>> build_dispatch_args(const RouteMatch& match, const net::Request& request);

// The answer to a dispatched call: the tool's value, or its error mapped.
net::Response map_outcome(std::optional<mcp::tools::Outcome> outcome);

// The whole router for an authenticated request, on a thread that may
// block: the library check, the body limit, the arguments, the tool (its
// reads on `held` connections when given).
net::Response route(const std::filesystem::path& root, const RouteMatch& match, const net::Request& request,
                    mcp::tools::HeldIndex* held = nullptr);

// The same answer where nothing may block, for the one short read (a
// question by id) on an idle held connection; none when the route is
// another or the read would have to wait: then call `route`.
std::optional<net::Response> route_now(const std::filesystem::path& root, const RouteMatch& match,
                                       const net::Request& request, mcp::tools::HeldIndex& held);

}  // namespace lorvix::http_api::router
