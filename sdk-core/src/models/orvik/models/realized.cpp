/*
 * Reads realized profit-and-loss lines from an accounts reply and sums them into per-stock
 * summaries. realized_list_from_json finds the line array at a fixed pointer. collect_realized
 * reads each line as a RealizedInner and keeps only its first detail. group_realized merges lines
 * that share stock, side and order type into one RealizedSummary, turning the summed
 * quantity-times-price into an average. A missing target gives empty_target_response, and a bad
 * line gives response_parse_error.
 */
#include "orvik/models/realized.hpp"

#include <map>
#include <tuple>

#include "orvik/base/error.hpp"

namespace orvik::models {

Result<Realized> realized_from_inner(RealizedInner inner) {
  // A line with no details is rejected rather than read as zero, and the message names its stock
  // and date.
  if (inner.details.empty()) {
    return SdkError::response_parse_error(fmt::format("realized line of {} on {} without profit and loss (empty XBBOPAST)",
                                                      quote_text(inner.symb), quote_text(inner.date)));
  }
  // Only the first detail counts.
  const DetailInner& first = inner.details.front();
  return Realized{std::move(inner.date),
                  std::move(inner.comp),
                  std::move(inner.sett),
                  std::move(inner.symb),
                  inner.losh,
                  inner.opsh,
                  inner.oppr,
                  inner.astr,
                  first.jodo10060.value_or(0),
                  first.joco10060.value_or(0)};
}

Result<std::vector<Realized>> collect_realized(json::Tree lines) {
  auto list = read_list_with<Realized>(std::move(*lines), [](Value&& e) -> Result<Realized> {
    auto inner = read_record<RealizedInner>(std::move(e));
    if (!inner) return inner.error();
    return realized_from_inner(std::move(inner.value()));
  });
  // SdkError failures, such as the empty-details one, pass through unchanged; any other read error
  // is rewrapped as response_parse_error with its display text.
  if (!list && !list.error().is<SdkError>()) return SdkError::response_parse_error(list.error().display());
  return list;
}

Result<std::vector<Realized>> realized_list_from_json(std::optional<json::Tree> accounts) {
  if (!accounts) return SdkError::empty_target_response();
  // Only the first account is read, and a missing account or path gives empty_target_response.
  Value* lines = find_at(**accounts, Value::json_pointer("/XBBOPACCS/0/XBBOPRNSS/XBBOPRNSS"));
  if (lines == nullptr) return SdkError::empty_target_response();
  return collect_realized(std::move(*lines));
}

// filled_avg_price is a running sum of quantity times price here; group_realized divides it by the
// summed quantity at the end.
Result<void> add_to_group(RealizedSummary& group, const Realized& line) {
  // Unsigned addition wraps; the conversion back is modular.
  group.filled_qty = static_cast<std::int32_t>(static_cast<std::uint32_t>(group.filled_qty) +
                                               static_cast<std::uint32_t>(line.filled_qty));
  group.filled_avg_price += static_cast<double>(line.filled_qty) * line.filled_price;
  // net is profit minus loss; for example, profit 500 and loss 200 add 300 to the group.
  const std::int64_t net = std::int64_t{line.realized_profit} - std::int64_t{line.realized_loss};
  // An overflowing sum fails the whole grouping instead of wrapping.
  if (__builtin_add_overflow(group.realized_profit_and_loss, net, &group.realized_profit_and_loss)) {
    return SdkError::response_parse_error(
        fmt::format("realized profit and loss of {} out of the 64-bit range", quote_text(group.stock_no)));
  }
  return {};
}

Result<std::vector<RealizedSummary>> group_realized(const std::vector<Realized>& lines, const std::string& start_date,
                                                    const std::string& end_date) {
  std::vector<RealizedSummary> groups;
  // index maps each stock, side and order type to its position in groups, so groups keep the order
  // in which each key first appears.
  std::map<std::tuple<std::string_view, BSAction, OrderType>, std::size_t> index;
  for (const Realized& line : lines) {
    // The key's text points into `lines`, which outlives the map.
    auto [at, fresh] = index.try_emplace({line.stock_no, line.buy_sell, line.order_type}, groups.size());
    if (fresh) {
      groups.push_back(RealizedSummary{start_date, end_date, line.branch_no, line.account, line.stock_no,
                                       line.buy_sell, line.order_type, 0, 0.0, 0});
    }
    if (auto added = add_to_group(groups[at->second], line); !added) return added.error();
  }
  // Plain division: a quantity of 0 gives NaN or an infinity, as the figures say.
  for (RealizedSummary& g : groups) g.filled_avg_price /= static_cast<double>(g.filled_qty);
  return groups;
}

Result<std::vector<RealizedSummary>> realized_summaries_from_json(std::optional<json::Tree> accounts,
                                                                  std::string start_date, std::string end_date) {
  auto lines = realized_list_from_json(std::move(accounts));
  if (!lines) return lines.error();
  // The summaries carry the caller's start and end dates as given; the lines' own dates are not
  // used for them.
  return group_realized(lines.value(), start_date, end_date);
}

}  // namespace orvik::models
