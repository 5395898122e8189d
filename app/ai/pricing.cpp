/*
 * Parses the embedded price text into a single table on first use and answers price queries from
 * it. Lookups return pointers into that constant table, so they stay valid between calls, and the
 * cost rule reads its exchange rate there.
 */
#include "app/ai/pricing.hpp"

#include <cstdio>
#include <cstdlib>

namespace lorvix::ai::pricing {

namespace {

PricingTable parse_or_die() {
  auto parsed = parse_table(embedded_text());
  if (!parsed) {
    std::fprintf(stderr, "workers/ai-pricing.json 不合法 —— 编译期就该失败：%s\n", parsed.error().c_str());
    std::abort();
  }
  return std::move(*parsed);
}

}  // namespace

const PricingTable& table() {
  static const PricingTable parsed = parse_or_die();
  return parsed;
}

const ModelPricing* lookup_pricing(std::string_view provider_ident, std::string_view model) {
  const auto& providers = table().providers;
  auto p = providers.find(provider_ident);
  if (p == providers.end()) return nullptr;
  if (auto m = p->second.find(model); m != p->second.end()) return &m->second;
  if (auto any = p->second.find(std::string_view("*")); any != p->second.end()) return &any->second;
  return nullptr;
}

double cost_of(const ModelPricing& price, const types::TokenUsage& usage) {
  // 1000 input and 500 output tokens at 0.001 and 0.002 USD give 0.002, which a rate of 7.25 turns
  // into 0.0145.
  double cost = static_cast<double>(usage.input_tokens) / 1000.0 * price.input +
                static_cast<double>(usage.output_tokens) / 1000.0 * price.output;
  if (price.currency == "USD") cost *= table().exchange_rate;
  return cost;
}

}  // namespace lorvix::ai::pricing
