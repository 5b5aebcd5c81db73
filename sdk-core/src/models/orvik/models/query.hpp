/*
 * Declares request payloads for order, history, settlement, inventory, balance, profit,
 * maintenance and margin queries, plus the empty event-recovery payload. Each comes with a Record
 * specialization naming its wire keys. Most fields hold fixed texts set by member initializers, so
 * a default-built value is already a complete request apart from its dates or symbol. The few
 * static helpers fill dates from local_date or map a range choice to a period.
 */
#pragma once
// Payloads of the queries and of the event recovery.
#include <optional>
#include <string>

#include "orvik/models/record.hpp"

namespace orvik::models {

// Today's local date as "%Y%m%d".
std::string local_date();

// date has no presence mark; the other filters are Optional and left empty by today().
struct OrderResultRequest {
  std::string date;
  std::optional<std::string> date1;
  std::optional<std::string> txse;
  std::optional<std::string> symbol;
  std::optional<std::string> verb;
  // Written under its own name, and stays 0 in requests built by today().
  std::int32_t _zero = 0;

  // Queries the current local date with no other filter.
  static OrderResultRequest today() { return {local_date(), {}, {}, {}, {}, 0}; }
};

template <>
struct Record<OrderResultRequest> {
  using R = OrderResultRequest;
  static constexpr auto O = Presence::Optional;
  static constexpr std::string_view name = "OrderResultRequest";
  static constexpr auto fields = std::make_tuple(
      field<Text>("date", "date", &R::date), field<Text>("date1", "date1", &R::date1, O),
      field<Text>("txse", "txse", &R::txse, O), field<Text>("symb", "symbol", &R::symbol, O),
      field<Text>("_verb", "verb", &R::verb, O), field<I32>("_zero", "_zero", &R::_zero));
};

struct OrderHistoryRequest {
  std::string date;
  std::optional<std::string> date1;
  // verb is a required integer defaulting to 1 here, unlike OrderResultRequest, where it is
  // optional text.
  std::int32_t verb = 1;
  std::int32_t _zero = 0;
};

template <>
struct Record<OrderHistoryRequest> {
  using R = OrderHistoryRequest;
  static constexpr std::string_view name = "OrderHistoryRequest";
  static constexpr auto fields = std::make_tuple(
      field<Text>("date", "date", &R::date), field<Text>("date1", "date1", &R::date1, Presence::Optional),
      field<I32>("_verb", "verb", &R::verb), field<I32>("_zero", "_zero", &R::_zero));
};

struct DealtHistoryRequest {
  std::string date;
  std::optional<std::string> date1;
  std::int32_t _zero = 0;
};

template <>
struct Record<DealtHistoryRequest> {
  using R = DealtHistoryRequest;
  static constexpr std::string_view name = "DealtHistoryRequest";
  static constexpr auto fields =
      std::make_tuple(field<Text>("date", "date", &R::date),
                      field<Text>("date1", "date1", &R::date1, Presence::Optional), field<I32>("_zero", "_zero", &R::_zero));
};

struct QuerySettlementsRequest {
  // _oxtp is plain text here, not the FunctionType enum used by the order requests.
  std::string _oxtp = "300";
  std::string asac = "0";
  std::string peri;

  // "3d" asks for five days; any other range for none.
  static QuerySettlementsRequest for_range(std::string_view range) { return {"300", "0", range == "3d" ? "5" : "0"}; }
};

template <>
struct Record<QuerySettlementsRequest> {
  using R = QuerySettlementsRequest;
  static constexpr std::string_view name = "QuerySettlementsRequest";
  static constexpr auto fields = std::make_tuple(field<Text>("_oxtp", &R::_oxtp), field<Text>("asac", &R::asac),
                                                 field<Text>("peri", &R::peri));
};

struct InventoryRequest {
  // All three fields are fixed defaults, and no helper here sets them otherwise.
  std::string lino = "0";
  std::string sess = "0";
  std::string txcp = "IK1SBB";
};

template <>
struct Record<InventoryRequest> {
  using R = InventoryRequest;
  // The record name is Inventory rather than the struct's name; BankRemain below works the same
  // way.
  static constexpr std::string_view name = "Inventory";
  static constexpr auto fields =
      std::make_tuple(field<Text>("lino", &R::lino), field<Text>("sess", &R::sess), field<Text>("txcp", &R::txcp));
};

struct BankRemainRequest {
  std::string asac = "0";
  std::string txcp = "-";
};

template <>
struct Record<BankRemainRequest> {
  using R = BankRemainRequest;
  static constexpr std::string_view name = "BankRemain";
  static constexpr auto fields = std::make_tuple(field<Text>("asac", &R::asac), field<Text>("txcp", &R::txcp));
};

struct UnrealizedProfit {
  std::string _oxtp = "301";
  std::string asac = "0";
};

template <>
struct Record<UnrealizedProfit> {
  using R = UnrealizedProfit;
  static constexpr std::string_view name = "UnrealizedProfit";
  static constexpr auto fields = std::make_tuple(field<Text>("_oxtp", &R::_oxtp), field<Text>("asac", &R::asac));
};

struct RealizedProfit {
  std::string _oxtp = "301";
  std::string asac = "0";
  std::string peri = "9";
  std::string date;   // written as "agld"
  std::string date1;  // written as "date"

  // first becomes date, written as agld. second becomes date1, written as date, or today's local
  // date when second is absent.
  static RealizedProfit query(std::string first, std::optional<std::string> second) {
    return {"301", "0", "9", std::move(first), second ? std::move(*second) : local_date()};
  }
};

template <>
struct Record<RealizedProfit> {
  using R = RealizedProfit;
  static constexpr std::string_view name = "RealizedProfit";
  static constexpr auto fields =
      std::make_tuple(field<Text>("_oxtp", &R::_oxtp), field<Text>("asac", &R::asac), field<Text>("peri", &R::peri),
                      field<Text>("agld", "date", &R::date), field<Text>("date", "date1", &R::date1));
};

struct MaintenanceNew {
  std::string mode = "0";
  std::string txcp = "1001";
  std::string asac = "0";
  // ptid starts empty; mode, txcp and asac are fixed defaults.
  std::string ptid;
};

template <>
struct Record<MaintenanceNew> {
  using R = MaintenanceNew;
  static constexpr std::string_view name = "MaintenanceNew";
  static constexpr auto fields = std::make_tuple(field<Text>("mode", &R::mode), field<Text>("txcp", &R::txcp),
                                                 field<Text>("asac", &R::asac), field<Text>("ptid", &R::ptid));
};

struct MarginLoanQuota {
  std::string lino = "0";
  // symb starts empty; lino, mark and _mref default to fixed texts.
  std::string symb;
  std::string mark = "TAIEX";
  std::string _mref = "2";
};

template <>
struct Record<MarginLoanQuota> {
  using R = MarginLoanQuota;
  static constexpr std::string_view name = "MarginLoanQuota";
  static constexpr auto fields = std::make_tuple(field<Text>("lino", &R::lino), field<Text>("symb", &R::symb),
                                                 field<Text>("mark", &R::mark), field<Text>("_mref", &R::_mref));
};

struct RecoverEvent {};

template <>
struct Record<RecoverEvent> {
  static constexpr std::string_view name = "RecoverEvent";
  // RecoverEvent has no fields, so only its record name identifies it.
  static constexpr auto fields = std::make_tuple();
};

}  // namespace orvik::models
