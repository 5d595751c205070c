/*
 * Sums counts per group and model, then prices each group once and sorts the results into rows.
 */
#include <algorithm>
#include <vector>

#include "usage/usage.hpp"

namespace pm {

void add_group_usage(GroupMap& groups, const std::string& group, const std::string& model, const UsageCounts& c) {
  groups[group][model].add(c);
}

ojson group_rows(const GroupMap& groups) {
  struct Row {
    const std::string* name;
    UsageTotals t;
  };
  std::vector<Row> rows;
  rows.reserve(groups.size());
  for (const auto& [name, models] : groups) rows.push_back({&name, price_totals(models)});
  // Full ties keep the map's name order. Costs 2, 5, 2 with messages 1, 1, 9 give 5, then 2 with
  // 9, then 2 with 1.
  std::stable_sort(rows.begin(), rows.end(), [](const Row& a, const Row& b) {
    if (a.t.cost != b.t.cost) return a.t.cost > b.t.cost;
    return a.t.messages > b.t.messages;
  });
  ojson out = ojson::array();
  for (const auto& r : rows) {
    ojson o = ojson::object();
    o["name"] = *r.name;
    put_totals(o, r.t);
    out.push_back(std::move(o));
  }
  return out;
}

}  // namespace pm
