// The shape of the built-in price list and its strict reader. The build runs
// the same reader over the data file (tools/pricing-embed), so a list that
// does not read here never ships.
#pragma once

#include <cstdint>
#include <functional>
#include <string>
#include <string_view>
#include <unordered_map>

#include "core/base/json_strict.hpp"
#include "core/base/result.hpp"

namespace lorvix::ai::pricing {

struct ModelPricing {
  double input = 0;   // per 1000 prompt tokens, in `currency`
  double output = 0;  // per 1000 completion tokens
  std::string currency;
  std::string unit;  // carried, never consulted
};

// Lookups by string_view without building a key.
struct TextHash {
  using is_transparent = void;
  std::size_t operator()(std::string_view s) const noexcept { return std::hash<std::string_view>{}(s); }
};
template <class V>
using TextMap = std::unordered_map<std::string, V, TextHash, std::equal_to<>>;

struct PricingTable {
  std::uint32_t version = 0;
  std::string updated_at;
  double exchange_rate = 0;  // yuan per US dollar
  TextMap<TextMap<ModelPricing>> providers;
};

json_strict::ReadResult<> read_value(const json_strict::Value& v, ModelPricing& out);
json_strict::ReadResult<> read_value(const json_strict::Value& v, PricingTable& out);

// The whole text as a PricingTable; the reader's message otherwise.
Result<PricingTable> parse_table(std::string_view text);

}  // namespace lorvix::ai::pricing
