/*
 * Each enumeration ends with UnSupported and UnDefined, and each has an EnumInfo specialisation
 * that holds its display name and one row per member. The helpers below index that row array by
 * the member's underlying value, so the rows must stay in declaration order or names and texts
 * come back shifted. For the four enums that have a code reader, the known members' texts are the
 * same numbers that reader maps back to them. The two fallback members carry their own names as
 * text.
 */
#pragma once
// The enumerations of the trading protocol: their member names, the texts
// that requests carry and the integer codes that replies carry.
#include <array>
#include <cstdint>
#include <optional>
#include <string_view>

namespace orvik {

enum class BSAction : std::uint8_t { Buy, Sell, UnSupported, UnDefined };
enum class TimeInForce : std::uint8_t { ROD, FOK, IOC, UnSupported, UnDefined };
enum class OrderType : std::uint8_t { Stock, Margin, Short, SBL, DayTrade, UnSupported, UnDefined };
enum class PriceType : std::uint8_t { Limit, Market, LimitUp, LimitDown, Reference, UnSupported, UnDefined };
enum class MarketType : std::uint8_t { Common, Fixing, Odd, IntradayOdd, Emg, EmgOdd, UnSupported, UnDefined };
// FunctionType's texts do not rise in member order: BatchOrderList is "120", while
// BatchOrderDetail, declared after it, is "100".
enum class FunctionType : std::uint8_t {
  NewOrder,
  ModifyPrice,
  ModifyQuantity,
  CancelOrder,
  BatchOrderList,
  BatchOrderDetail,
  UnSupported,
  UnDefined
};

// One row per member, in member order.
struct EnumMember {
  std::string_view name;
  std::string_view wire_text;  // what requests carry
};

// Left undefined for other types, so member_name or wire_text on an enum with no specialisation
// fails to compile.
template <class E>
struct EnumInfo;

// std::to_array deduces the row count from the braced list, so member_count follows whatever rows
// are written here.
#define ORVIK_ENUM_INFO(E, NAME, ...)                                      \
  template <>                                                              \
  struct EnumInfo<E> {                                                     \
    static constexpr std::string_view name = NAME;                         \
    static constexpr auto members = std::to_array<EnumMember>(__VA_ARGS__); \
  }

ORVIK_ENUM_INFO(BSAction, "BSAction",
                {{"Buy", "1"}, {"Sell", "2"}, {"UnSupported", "UnSupported"}, {"UnDefined", "UnDefined"}});
ORVIK_ENUM_INFO(TimeInForce, "TimeInForce",
                {{"ROD", "0"}, {"FOK", "10"}, {"IOC", "20"}, {"UnSupported", "UnSupported"}, {"UnDefined", "UnDefined"}});
ORVIK_ENUM_INFO(OrderType, "OrderType",
                {{"Stock", "0"},
                 {"Margin", "3"},
                 {"Short", "4"},
                 {"SBL", "6"},
                 {"DayTrade", "10"},
                 {"UnSupported", "UnSupported"},
                 {"UnDefined", "UnDefined"}});
ORVIK_ENUM_INFO(PriceType, "PriceType",
                {{"Limit", "0"},
                 {"Market", "10"},
                 {"LimitUp", "1"},
                 {"LimitDown", "2"},
                 {"Reference", "21"},
                 {"UnSupported", "UnSupported"},
                 {"UnDefined", "UnDefined"}});
// Several market types share a text: a new order tells them apart by "sess".
ORVIK_ENUM_INFO(MarketType, "MarketType",
                {{"Common", "0"},
                 {"Fixing", "30"},
                 {"Odd", "20"},
                 {"IntradayOdd", "20"},
                 {"Emg", "0"},
                 {"EmgOdd", "20"},
                 {"UnSupported", "UnSupported"},
                 {"UnDefined", "UnDefined"}});
ORVIK_ENUM_INFO(FunctionType, "FunctionType",
                {{"NewOrder", "0"},
                 {"ModifyPrice", "15"},
                 {"ModifyQuantity", "20"},
                 {"CancelOrder", "30"},
                 {"BatchOrderList", "120"},
                 {"BatchOrderDetail", "100"},
                 {"UnSupported", "UnSupported"},
                 {"UnDefined", "UnDefined"}});

#undef ORVIK_ENUM_INFO

template <class E>
constexpr std::string_view member_name(E e) {
  // Looks up the row at the member's underlying value: PriceType::Reference is 4, which gives the
  // row {"Reference", "21"}. The value must be a declared member.
  return EnumInfo<E>::members[static_cast<std::size_t>(e)].name;
}
template <class E>
constexpr std::string_view wire_text(E e) {
  return EnumInfo<E>::members[static_cast<std::size_t>(e)].wire_text;
}
template <class E>
constexpr std::size_t member_count() {
  // Counts the two fallback members too, so OrderType gives 7.
  return EnumInfo<E>::members.size();
}

// Reply codes. A code without a member is UnSupported (listed codes) or
// UnDefined, with an Info line; it never fails a reading.
BSAction bs_action_from_code(std::int64_t code);
PriceType price_type_from_code(std::int64_t code);
TimeInForce time_in_force_from_code(std::int64_t code);
OrderType order_type_from_code(std::int64_t code);

}  // namespace orvik
