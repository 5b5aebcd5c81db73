#pragma once
// The gains-and-losses methods of `Accounting` and their record classes.
#include "orvik/models/realized.hpp"
#include "orvik/models/unrealized.hpp"
#include "py_model.hpp"

namespace orvik::py {

// branch_no prints before account, unlike the attributes.
template <>
struct PyRecord<models::UnrealizedData> : RecordDefaults {
  static constexpr std::string_view name = "UnrealizedData";
  static constexpr std::string_view kOrder[] = {"date",     "branch_no",  "account",      "stock_no",
                                                "buy_sell", "order_type", "cost_price",   "tradable_qty",
                                                "today_qty", "unrealized_profit", "unrealized_loss"};
  static constexpr std::span<const std::string_view> text_order{kOrder};
};

template <>
struct PyRecord<models::Realized> : RecordDefaults {
  static constexpr std::string_view heading = "RealizedData";
};

template <>
struct PyRecord<models::RealizedSummary> : RecordDefaults {};

// Adds the three gains-and-losses methods to the `Accounting` class.
void define_gains_methods(TypeBuilder& b);

}  // namespace orvik::py
