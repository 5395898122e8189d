// Each provider's API keys as a pool in the keychain, handed out in turn.
// Three accounts per provider ident live in the AI key service: the pool
// ("<ident>.pool.v1", JSON {"keys": [...]}), an older single key ("<ident>",
// only read, never written) and the endpoint binding ("<ident>.endpoint").
// Nothing is cached: every operation goes to the keychain. Key texts never
// reach a log line or an error text.
#pragma once

#include <concepts>
#include <cstddef>
#include <map>
#include <mutex>
#include <optional>
#include <ranges>
#include <string>
#include <string_view>
#include <vector>

#include "app/ai/types.hpp"
#include "app/base/error.hpp"
#include "core/base/result.hpp"
#include "core/base/utf8.hpp"

namespace lorvix::ai::key {

using types::Provider;

// Trimmed (Unicode White_Space), blanks dropped, the first of equal texts kept.
template <std::ranges::input_range R>
  requires(!std::convertible_to<const R&, std::string_view>)
std::vector<std::string> normalize_pool_values(const R& texts) {
  std::vector<std::string> out;
  for (const auto& text : texts) {
    std::string_view trimmed = utf8::trim(std::string_view(text));
    if (trimmed.empty()) continue;
    bool seen = false;
    for (const auto& kept : out) seen = seen || kept == trimmed;
    if (!seen) out.emplace_back(trimmed);
  }
  return out;
}
inline std::vector<std::string> normalize_pool_values(std::string_view single) {
  return normalize_pool_values(std::vector<std::string_view>{single});
}

// No pool (neither account exists) or the stored list, possibly empty. A pool
// that is not normalised is refused ("AI key pool 数据无效"), never repaired;
// unparsable data is "AI key pool 数据损坏". Takes no lock.
Result<std::optional<std::vector<std::string>>, CodedError> read_key_pool(const Provider& provider);

// The next key in rotation (none for no pool or an empty one).
Result<std::optional<std::string>, CodedError> get_key(const Provider& provider);
// The first key; the rotation stays where it is.
Result<std::optional<std::string>, CodedError> peek_key(const Provider& provider);

// One key per line; replaces the pool and restarts the rotation. A text
// without any key clears the provider instead.
Result<void, CodedError> set_key(const Provider& provider, std::string_view text);
// Deletes the older single key and the pool.
Result<void, CodedError> clear_key(const Provider& provider);

// Deletes the binding account; for LM Studio also forgets the remembered
// token check, so that the next call checks again.
Result<void, CodedError> clear_endpoint_binding(const Provider& provider);

// The rotation cursors, per ident. The mutex is the pool lock: it serialises
// get_key, peek_key, set_key, clear_key and the pool check's read.
struct PoolCursors {
  std::mutex mu;
  std::map<std::string, std::size_t, std::less<>> cursors;  // guarded by mu
};
PoolCursors& pool_cursors();

// The account names inside the AI key service.
std::string pool_account(const Provider& provider);
std::string legacy_account(const Provider& provider);
std::string binding_account(const Provider& provider);

}  // namespace lorvix::ai::key
