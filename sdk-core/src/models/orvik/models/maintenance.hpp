#pragma once
// Maintenance ratio: the account-wide figures and one line per position,
// both read from the reply's maintenance block.
#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "orvik/models/record.hpp"

namespace orvik::models {

// The reply body; "XPXFIAST" is the maintenance block.
struct MaintenanceNewResponse {
  std::optional<json::Tree> block;
};

template <>
struct Record<MaintenanceNewResponse> {
  static constexpr std::string_view name = "MaintenanceNewResponse";
  static constexpr auto fields =
      std::make_tuple(field<RawJson>("XPXFIAST", &MaintenanceNewResponse::block, Presence::Optional));
};

struct MaintenanceSummary {
  std::int64_t margin_value = 0;
  std::int64_t shortsell_value = 0;
  std::optional<std::int64_t> shortsell_margin;
  std::optional<std::int64_t> collateral;
  std::int64_t margin_loan_amt = 0;
  double maintenance_ratio = 0.0;
};

template <>
struct Record<MaintenanceSummary> {
  using R = MaintenanceSummary;
  static constexpr auto O = Presence::Optional;
  static constexpr std::string_view name = "MaintenanceSummary";
  static constexpr auto fields = std::make_tuple(
      field<I64>("dbor", "margin_value", &R::margin_value), field<I64>("cror", "shortsell_value", &R::shortsell_value),
      field<I64>("dbpr", "shortsell_margin", &R::shortsell_margin, O),
      field<I64>("dbba", "collateral", &R::collateral, O), field<I64>("crpr", "margin_loan_amt", &R::margin_loan_amt),
      field<F64>("scrn", "maintenance_ratio", &R::maintenance_ratio));
};

struct MaintenanceDetail {
  std::string stock_no;
  std::string order_no;
  std::optional<OrderType> order_type;
  std::optional<std::int64_t> quantity;
  std::optional<double> price;
  std::optional<double> cost_price;
  std::optional<std::int64_t> shortsell_margin;
  std::optional<double> collateral;  // a float here, an integer in the summary
  std::optional<std::int64_t> margin_loan_amt;
  std::optional<double> maintenance_ratio;
  std::optional<double> collateral_interest;
  std::optional<double> margin_interest;
  std::optional<double> shortsell_interest;
};

template <>
struct Record<MaintenanceDetail> {
  using R = MaintenanceDetail;
  static constexpr auto O = Presence::Optional;
  static constexpr std::string_view name = "MaintenanceDetail";
  // "txtr" must be there, but may be null.
  static constexpr auto fields = std::make_tuple(
      field<Text>("symb", "stock_no", &R::stock_no), field<Text>("cixx", "order_no", &R::order_no),
      field<Enum<OrderType>>("txtr", "order_type", &R::order_type), field<I64>("txsh", "quantity", &R::quantity, O),
      field<F64>("m2mp", "price", &R::price, O), field<F64>("txpr", "cost_price", &R::cost_price, O),
      field<I64>("dbpr", "shortsell_margin", &R::shortsell_margin, O),
      field<F64>("dbba", "collateral", &R::collateral, O),
      field<I64>("crpr", "margin_loan_amt", &R::margin_loan_amt, O),
      field<F64>("m2tp", "maintenance_ratio", &R::maintenance_ratio, O),
      field<F64>("dbtx", "collateral_interest", &R::collateral_interest, O),
      field<F64>("crif", "margin_interest", &R::margin_interest, O),
      field<F64>("dbif", "shortsell_interest", &R::shortsell_interest, O));
};

struct MaintenanceData {
  std::string date;
  std::string branch_no;
  std::string account;
  MaintenanceSummary maintenance_summary;
  std::vector<MaintenanceDetail> maintenance_detail;
};

template <>
struct Record<MaintenanceData> {
  using R = MaintenanceData;
  static constexpr std::string_view name = "MaintenanceData";
  static constexpr auto fields = std::make_tuple(
      field<Text>("", "date", &R::date), field<Text>("", "branch_no", &R::branch_no),
      field<Text>("", "account", &R::account),
      field<Nested<MaintenanceSummary>>("", "maintenance_summary", &R::maintenance_summary),
      field<ListOf<MaintenanceDetail>>("", "maintenance_detail", &R::maintenance_detail));
};

// The maintenance data of the block ("XPXFIAST"): "/scvd" (else today),
// "/comp" and "/ptid" (else the account asked about), the summary from the
// block's own keys and the lines at "/XPXFSINSS/XPXFSINSS" (else none).
// No block: EmptyTargetResponseError. A date, account or branch of the
// wrong kind, or unreadable lines: ResponseParseError with the reason. A
// summary that cannot be read: MaintenanceDataFormatError, since zeros
// would read as a ratio of 0.
Result<MaintenanceData> maintenance_data_from_json(std::optional<json::Tree> block, std::string default_account,
                                                   std::string default_branch);

}  // namespace orvik::models
