// The embedded price list: the data file unchanged, exact lookups with the
// "*" row after a miss, and the cost rule with its exchange-rate factor.
#include "app/ai/pricing.hpp"

#include <gtest/gtest.h>

#include <optional>
#include <thread>
#include <vector>

#include "app/base/os/file.hpp"

namespace lorvix::ai::pricing {
namespace {

TEST(Pricing, TheEmbeddedTextIsTheDataFileUnchanged) {
  auto file = os::read_regular_file(std::string(LORVIX_SOURCE_DIR) + "/app/ai/ai-pricing.json");
  // An unreadable file ends the test here, before the next line dereferences the result.
  ASSERT_TRUE(file);
  EXPECT_EQ(embedded_text(), *file);
  EXPECT_EQ(table().version, 2u);
  EXPECT_EQ(table().updated_at, "2026-08-02T00:00:00Z");
  EXPECT_EQ(table().exchange_rate, 7.25);
  std::size_t rows = 0;
  // Sums the rows of every provider, a "*" row counting as one like any other.
  for (const auto& [_, models] : table().providers) rows += models.size();
  EXPECT_EQ(table().providers.size(), 10u);
  EXPECT_EQ(rows, 32u);
}

// Each case goes through lookup_pricing and cost_of together. The unpriced ones pin exact
// matching: another case, a dated model name or an unknown provider must find nothing unless a "*"
// row exists.
TEST(Pricing, CostsOfTheListedRows) {
  struct Case {
    std::string_view provider, model;
    types::TokenUsage usage;
    std::optional<double> cost;  // none: not priced
  };
  // For gpt-4o the expected 0.054375 yuan is 0.0075 US dollars times 7.25. Token counts of zero
  // must still find the row and cost 0, which differs from having no price.
  const Case cases[] = {
      {"openai", "gpt-4o", {1000, 500}, 0.054375},
      {"deepseek", "deepseek-chat", {2000, 1000}, 0.0042},
      // USD although the provider's other rows are in yuan.
      {"deepseek", "deepseek-v4-pro", {1000, 1000}, (0.00132 + 0.00396) * 7.25},
      {"ollama", "llama3.1:8b", {5000, 5000}, 0.0},
      {"openai", "gpt-4o", {0, 0}, 0.0},
      {"kimi_cn", "kimi-k3", {1000, 1000}, 0.02},
      {"kimi_intl", "kimi-k3", {1000, 1000}, 0.02},
      {"milm", "MiLM-6B", {1000, 0}, 0.001},
      {"milm", "milm-6b", {1000, 0}, std::nullopt},
      {"openai", "gpt-4o-2024-08-06", {1000, 0}, std::nullopt},
      {"openai", "GPT-4o", {1000, 0}, std::nullopt},
      {"lm_studio", "qwen2.5-7b", {1000, 0}, std::nullopt},
      {"custom:my-llm", "gpt-4o", {1000, 0}, std::nullopt},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(std::string(c.provider) + "/" + std::string(c.model));
    const ModelPricing* price = lookup_pricing(c.provider, c.model);
    // Price and expectation must be present or absent together; stopping on a mismatch also keeps
    // the dereference of c.cost below valid.
    ASSERT_EQ(price != nullptr, c.cost.has_value());
    if (price) {
      EXPECT_DOUBLE_EQ(cost_of(*price, c.usage), *c.cost);
    }
  }
  // Comparing addresses shows that an unlisted model gets the "*" row itself, not a row with equal
  // numbers.
  EXPECT_EQ(lookup_pricing("ollama", "anything"), lookup_pricing("ollama", "*"));
}

TEST(Pricing, OnlyTheExactCurrencyTextUSDConverts) {
  const types::TokenUsage usage{1000, 1000};
  // The first element spells out std::pair because the braced ones after it give no type to
  // deduce.
  for (auto [currency, factor] : {std::pair{"USD", 7.25}, {"usd", 1.0}, {"CNY", 1.0}, {"EUR", 1.0}}) {
    // 1000 tokens each way cost 0.001 + 0.002 = 0.003 before conversion, so the factor alone tells
    // the currencies apart.
    ModelPricing price{.input = 0.001, .output = 0.002, .currency = currency, .unit = "1k_tokens"};
    EXPECT_DOUBLE_EQ(cost_of(price, usage), 0.003 * factor) << currency;
  }
  // The unit text is never consulted.
  ModelPricing per_million{.input = 1, .output = 0, .currency = "CNY", .unit = "1m_tokens"};
  // 1000 / 1000 * 1 is 1.0 despite the unit text; a rule that honoured "1m_tokens" would give
  // 0.001.
  EXPECT_DOUBLE_EQ(cost_of(per_million, {1000, 0}), 1.0);
}

TEST(Pricing, FirstCallersOnManyThreadsShareOneTable) {
  // Sized before the threads start, so each thread writes its own element without a lock, and the
  // vector is read only after all joins.
  std::vector<const PricingTable*> seen(8);
  std::vector<std::thread> threads;
  for (std::size_t i = 0; i < seen.size(); ++i) threads.emplace_back([&, i] { seen[i] = &table(); });
  for (auto& t : threads) t.join();
  for (auto* t : seen) EXPECT_EQ(t, seen[0]);
}

TEST(PricingTable, ReaderRefusesBrokenLists) {
  const std::pair<std::string_view, std::string_view> cases[] = {
      {R"({"version":2,"updatedAt":"x","exchangeRate":7.25,"providers":{"a":{"m":{"input":1,"output":1,"unit":"u"}}}})",
       "missing field `currency`"},
      {R"({"version":2,"updatedAt":"x","exchangeRate":"7","providers":{}})", "invalid type: string \"7\", expected f64"},
      {R"({"version":-1,"updatedAt":"x","exchangeRate":7,"providers":{}})", "expected u32"},
      {R"({"version":2,"updatedAt":"x","providers":{}})", "missing field `exchangeRate`"},
      {R"({"version":2,"updatedAt":"x","exchangeRate":7,"providers":{"a":[]}})", "invalid type: sequence, expected a map"},
      {R"({"version":2,"updatedAt":"x","exchangeRate":7,"providers":{}} x)", "trailing characters"},
  };
  for (auto [text, expected] : cases) {
    auto parsed = parse_table(text);
    ASSERT_FALSE(parsed) << text;
    // A substring is enough: the reader may add more to its message, such as a position, without
    // breaking the case.
    EXPECT_NE(parsed.error().find(expected), std::string::npos) << parsed.error();
  }
  // Keys the reader does not know (note, _estimate, _note) are ignored.
  EXPECT_TRUE(parse_table(R"({"version":2,"updatedAt":"x","note":1,"exchangeRate":7,"providers":{"a":)"
                          R"({"m":{"input":0,"output":0.5,"currency":"CNY","unit":"u","_note":"n"}}}})"));
}

}  // namespace
}  // namespace lorvix::ai::pricing
