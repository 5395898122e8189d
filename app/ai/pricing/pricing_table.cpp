/*
 * Reads the price list from JSON from the outside in: the whole text, the table, the map of
 * providers, the map of models, then single rows. Every level checks its own shape, and a failure
 * below ends the read at once because TRY passes it up.
 */
#include "app/ai/pricing/pricing_table.hpp"

namespace lorvix::ai::pricing {

json_strict::ReadResult<> read_value(const json_strict::Value& v, ModelPricing& out) {
  json_strict::ObjectReader r(v, "struct ModelPricing");
  r.required("input", out.input);
  r.required("output", out.output);
  r.required("currency", out.currency);
  r.required("unit", out.unit);
  return r.finish();
}

namespace {

json_strict::ReadResult<> read_models(const json_strict::Value& v, TextMap<ModelPricing>& out) {
  if (!v.get().is_object()) return fail(v.invalid_type("a map"));
  for (const auto& m : v.members()) {
    ModelPricing row;
    TRY(read_value(m.value, row));
    out.insert_or_assign(m.key, std::move(row));
  }
  return {};
}

json_strict::ReadResult<> read_providers(const json_strict::Value& v, TextMap<TextMap<ModelPricing>>& out) {
  if (!v.get().is_object()) return fail(v.invalid_type("a map"));
  for (const auto& m : v.members()) {
    TextMap<ModelPricing> models;
    TRY(read_models(m.value, models));
    // Should a provider name come up twice, the later map replaces the earlier one whole; their
    // models are not merged. Rows in read_models follow the same rule.
    out.insert_or_assign(m.key, std::move(models));
  }
  return {};
}

}  // namespace

json_strict::ReadResult<> read_value(const json_strict::Value& v, PricingTable& out) {
  json_strict::ObjectReader r(v, "struct PricingTable");
  r.required("version", out.version);
  r.required("updatedAt", out.updated_at);
  r.required("exchangeRate", out.exchange_rate);
  r.required("providers", out.providers, read_providers);
  return r.finish();
}

Result<PricingTable> parse_table(std::string_view text) { return as_text(json_strict::read<PricingTable>(text)); }

}  // namespace lorvix::ai::pricing
