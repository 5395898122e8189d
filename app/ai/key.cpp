// Key pools on the keychain, the rotation cursors and the pool lock.
#include "app/ai/key.hpp"

#include <fmt/format.h>

#include "app/ai/key_service.hpp"
#include "app/ai/lmstudio.hpp"
#include "app/base/keyring_backend.hpp"
#include "app/logging/log.hpp"
#include "core/base/json_strict.hpp"

namespace lorvix::ai::key {

namespace {

constexpr std::string_view kLogTarget = "lorvix::ai::key";

// The JSON form of a pool account; "keys" is required.
struct StoredKeyPool {
  std::vector<std::string> keys;
};

json_strict::ReadResult<> read_value(const json_strict::Value& v, StoredKeyPool& out) {
  json_strict::ObjectReader r(v, "struct StoredKeyPool");
  r.required("keys", out.keys);
  return r.finish();
}

}  // namespace

std::string pool_account(const Provider& provider) { return provider.ident() + ".pool.v1"; }
std::string legacy_account(const Provider& provider) { return provider.ident(); }
std::string binding_account(const Provider& provider) { return provider.ident() + ".endpoint"; }

// A function-local static, so the whole process shares one table and one mutex, built on the first
// call.
PoolCursors& pool_cursors() {
  static PoolCursors table;
  return table;
}

// The pool account wins. The older account is read only when no pool is stored, so a damaged pool
// is an error and does not fall back to the old key.
Result<std::optional<std::vector<std::string>>, CodedError> read_key_pool(const Provider& provider) {
  const std::string service = key_service();
  auto stored = TRY(read_coded(keyring_backend::get_password(service, pool_account(provider))));
  if (stored) {
    auto pool = json_strict::read<StoredKeyPool>(*stored);
    if (!pool) return fail(CodedError::plain("AI key pool 数据损坏"));
    // For example ["sk-a", " sk-a"] normalises to ["sk-a"], differs from what is stored and is
    // refused.
    if (normalize_pool_values(pool->keys) != pool->keys) return fail(CodedError::plain("AI key pool 数据无效"));
    return std::optional(std::move(pool->keys));
  }
  auto legacy = TRY(read_coded(keyring_backend::get_password(service, legacy_account(provider))));
  if (!legacy) return std::optional<std::vector<std::string>>();
  // The older value is normalised instead of refused; a blank one gives an empty list, not an
  // absent pool.
  return std::optional(normalize_pool_values(std::string_view(*legacy)));
}

// The lock covers both the keychain read and the cursor step, so two callers at once cannot be
// handed the same turn.
Result<std::optional<std::string>, CodedError> get_key(const Provider& provider) {
  PoolCursors& table = pool_cursors();
  std::lock_guard lock(table.mu);
  auto pool = TRY(read_key_pool(provider));
  if (!pool || pool->empty()) return std::optional<std::string>();
  std::size_t& cursor = table.cursors.try_emplace(provider.ident(), 0).first->second;
  // With three keys the positions run 0, 1, 2, 0. The remainder keeps the index in range if the
  // list has become shorter: cursor 2 with two keys left gives position 0.
  const std::size_t position = cursor % pool->size();
  cursor = position + 1 == pool->size() ? 0 : position + 1;
  return std::optional((*pool)[position]);
}

Result<std::optional<std::string>, CodedError> peek_key(const Provider& provider) {
  std::lock_guard lock(pool_cursors().mu);
  auto pool = TRY(read_key_pool(provider));
  if (!pool || pool->empty()) return std::optional<std::string>();
  return std::optional(pool->front());
}

Result<void, CodedError> set_key(const Provider& provider, std::string_view text) {
  std::vector<std::string_view> lines;
  std::string_view rest = utf8::trim(text);
  // Splits at each line break and keeps empty pieces, which normalising drops. An empty text still
  // yields one empty line.
  while (true) {
    auto nl = rest.find('\n');
    lines.push_back(rest.substr(0, nl));  // a "\r" before the break is trimmed away
    if (nl == std::string_view::npos) break;
    rest.remove_prefix(nl + 1);
  }
  std::vector<std::string> keys = normalize_pool_values(lines);
  // Must come before the lock: clear_key takes the same mutex, which is not recursive.
  if (keys.empty()) return clear_key(provider);

  PoolCursors& table = pool_cursors();
  std::lock_guard lock(table.mu);
  std::string json_text;
  // dump() throws on text that is not valid UTF-8. The fixed message leaves out the exception's
  // own text.
  try {
    nlohmann::ordered_json doc;
    doc["keys"] = keys;
    json_text = doc.dump();
  } catch (const nlohmann::json::exception&) {
    return fail(CodedError::plain("AI key pool 序列化失败"));
  }
  const std::string service = key_service();
  // The pool is written before the older key is deleted, so a failed write loses nothing. A failed
  // delete is only logged, because read_key_pool prefers the pool.
  TRY(read_coded(keyring_backend::set_password(service, pool_account(provider), json_text)));
  if (auto deleted = keyring_backend::delete_password(service, legacy_account(provider)); !deleted)
    log::warn(kLogTarget,
              fmt::format("[ai::key] 清 legacy key account 失败（新 pool 已生效，不影响使用）：{}", deleted.error()));
  table.cursors.erase(provider.ident());
  return {};
}

Result<void, CodedError> clear_key(const Provider& provider) {
  PoolCursors& table = pool_cursors();
  std::lock_guard lock(table.mu);
  const std::string service = key_service();
  // The older key goes first. If the pool went first and this delete then failed, read_key_pool
  // would fall back to the old key.
  TRY(read_coded(keyring_backend::delete_password(service, legacy_account(provider))));
  TRY(read_coded(keyring_backend::delete_password(service, pool_account(provider))));
  table.cursors.erase(provider.ident());
  return {};
}

Result<void, CodedError> clear_endpoint_binding(const Provider& provider) {
  TRY(read_coded(keyring_backend::delete_password(key_service(), binding_account(provider))));
  // Reached only once the binding is deleted; a failed delete returns earlier and leaves the
  // remembered check in place.
  if (provider.kind == Provider::Kind::LmStudio) lmstudio::invalidate_token_guard();
  return {};
}

}  // namespace lorvix::ai::key
