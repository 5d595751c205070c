/*
 * Adds up per-model usage counts, prices them and writes the totals as JSON. price_totals looks
 * each model up by name prefix in a constant table, and put_totals copies a finished result into
 * the caller's object.
 */
#include "core/text.hpp"
#include "usage/usage.hpp"

namespace pm {

std::optional<std::pair<double, double>> model_price(std::string_view model) {
  static const struct {
    std::string_view prefix;
    double input, output;
  } table[] = {
      {"claude-fable-", 10, 50}, {"claude-mythos-", 10, 50}, {"claude-opus-", 5, 25},
      {"claude-sonnet-", 3, 15}, {"claude-haiku-", 1, 5},
  };
  for (const auto& row : table)
    if (starts_with(model, row.prefix)) return std::pair{row.input, row.output};
  return std::nullopt;
}

UsageTotals price_totals(const ModelCounts& models) {
  UsageTotals t;
  for (const auto& [model, c] : models) {
    t.messages += c.messages;
    t.input += c.input;
    t.output += c.output;
    t.cache_write += c.write_5m + c.write_1h;
    t.cache_read += c.read;
    auto price = model_price(model);
    if (!price) {
      // An unpriced model still adds its counts above; only both costs lack its share, which this
      // flag tells.
      t.partial = true;
      continue;
    }
    auto [p, q] = *price;
    // Prices are per million. At an input price of 5, a million cache reads cost 0.5, five-minute
    // writes 6.25 and one-hour writes 10.
    t.cost += (double(c.output) * q + double(c.read) * p * 0.1 + double(c.input) * p + double(c.write_5m) * p * 1.25 +
               double(c.write_1h) * p * 2) /
              1'000'000;
    std::uint64_t all_input = c.input + c.write_5m + c.write_1h + c.read;
    t.cost_uncached += (double(c.output) * q + double(all_input) * p) / 1'000'000;
  }
  return t;
}

void put_totals(ojson& o, const UsageTotals& t) {
  o["messages"] = t.messages;
  o["input"] = t.input;
  o["cacheWrite"] = t.cache_write;
  o["cacheRead"] = t.cache_read;
  o["output"] = t.output;
  o["cost"] = t.cost;
  o["costUncached"] = t.cost_uncached;
  o["partial"] = t.partial;
}

}  // namespace pm
