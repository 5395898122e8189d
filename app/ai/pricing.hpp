// The built-in price list: parsed once per process from the text the build
// embedded, then read without locks from any thread.
#pragma once

#include <optional>
#include <string_view>

#include "app/ai/pricing/pricing_table.hpp"
#include "app/ai/types.hpp"

namespace lorvix::ai::pricing {

// The embedded text, byte for byte the repository's data file.
std::string_view embedded_text();

// The process-wide table. A text that does not read ends the process (the
// build refuses such a file, so only a broken build gets there).
const PricingTable& table();

// Exact provider ident and model, else the provider's "*" row, else none.
// Never allocates.
const ModelPricing* lookup_pricing(std::string_view provider_ident, std::string_view model);

// Yuan for these token counts at this price: per 1000 tokens, times the
// table's exchange rate when the row is in "USD".
double cost_of(const ModelPricing& price, const types::TokenUsage& usage);

}  // namespace lorvix::ai::pricing
