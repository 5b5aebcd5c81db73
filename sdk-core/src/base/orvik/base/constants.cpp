/*
 * Turns the integer codes that replies carry into enum members through one shared template. Each
 * public function gives it that enum's known code-to-member pairs and a list of codes that are
 * recognised but have no member. A code found in neither list becomes UnDefined. Both fallback
 * cases write an Info line that names the enum through EnumInfo<E>::name.
 */
#include "orvik/base/constants.hpp"

#include <algorithm>
#include <initializer_list>
#include <utility>

#include "util/log.hpp"

namespace orvik {
namespace {

// Log target under which both fallback lines are written.
constexpr std::string_view kTarget = "sdk_core::orvik::models";

// Scans the known pairs in order, so the first pair with a matching code wins, and checks the
// unsupported list only after that. For BSAction, code 2 gives Sell, 11 gives UnSupported and 7
// gives UnDefined; the last two each write one log line.
template <class E>
E from_code(std::int64_t code, std::initializer_list<std::pair<std::int64_t, E>> known,
            std::initializer_list<std::int64_t> unsupported) {
  for (const auto& [c, member] : known) {
    if (c == code) return member;
  }
  if (std::find(unsupported.begin(), unsupported.end(), code) != unsupported.end()) {
    log::info(kTarget, "{}, parse {} UnSupported Enum", code, EnumInfo<E>::name);
    return E::UnSupported;
  }
  log::info(kTarget, "{}, parse {} Undefined Enum", code, EnumInfo<E>::name);
  return E::UnDefined;
}

}  // namespace

BSAction bs_action_from_code(std::int64_t code) {
  return from_code<BSAction>(code, {{1, BSAction::Buy}, {2, BSAction::Sell}}, {3, 11, 12, 101, 102});
}

PriceType price_type_from_code(std::int64_t code) {
  return from_code<PriceType>(code,
                              {{0, PriceType::Limit},
                               {10, PriceType::Market},
                               {1, PriceType::LimitUp},
                               {2, PriceType::LimitDown},
                               {21, PriceType::Reference}},
                              {15, 40, 41});
}

TimeInForce time_in_force_from_code(std::int64_t code) {
  return from_code<TimeInForce>(code, {{0, TimeInForce::ROD}, {10, TimeInForce::FOK}, {20, TimeInForce::IOC}}, {100});
}

OrderType order_type_from_code(std::int64_t code) {
  return from_code<OrderType>(code,
                              {{0, OrderType::Stock},
                               {3, OrderType::Margin},
                               {4, OrderType::Short},
                               {6, OrderType::SBL},
                               {10, OrderType::DayTrade}},
                              {5, 13, 14});
}

}  // namespace orvik
