/*
 * Holds the server's raw order record under the reply's own short keys. Its Record specialization
 * tells the reader how to fill each member and which keys may be absent.
 */
#pragma once
// The server's raw record of one order, as replies and pushes carry it.
#include <optional>
#include <string>

#include "orvik/models/record.hpp"

namespace orvik::models {

// Each member is named after the reply key that fills it, as listed in fields below.
struct OrderResultHidden {
  std::optional<std::int32_t> _oxtp;
  std::int32_t domn = 0;
  std::string date;
  std::int32_t lino = 0;
  std::int32_t sess = 0;
  std::string txse;
  std::string comp;
  std::string sett;
  std::optional<std::string> comm;
  std::optional<std::int32_t> asty;
  std::optional<std::string> mark;
  std::optional<std::string> symb;
  std::optional<BSAction> losh;
  std::optional<PriceType> txpt;
  std::optional<double> txpr;
  std::optional<std::int64_t> txsh;
  std::optional<TimeInForce> txcn;
  std::optional<std::int32_t> txst;
  std::optional<OrderType> txtr;
  std::optional<PriceType> ttpt;
  std::optional<double> txvp;
  std::optional<std::int32_t> txun;
  std::optional<std::int32_t> txvs;
  std::optional<std::int32_t> txex;
  std::optional<std::int64_t> txem;
  std::optional<std::int32_t> ttov;
  std::optional<double> ttor;
  std::optional<std::string> clor;
  std::optional<std::string> tttm;
  std::optional<std::string> txtm;
  std::optional<std::string> ttec;
  std::optional<std::string> txec;
};

template <>
struct Record<OrderResultHidden> {
  using R = OrderResultHidden;
  static constexpr std::string_view name = "OrderResultHidden";
  static constexpr auto O = Presence::Optional;
  // Default fields end up empty only when the key is absent. Unlike Optional fields, a null value
  // there is refused.
  static constexpr auto D = Presence::Default;
  // Fields with no presence argument (domn, date, lino, sess, txse, comp, sett) must be in the
  // record. comp is read by NumberAsText into a string, and txem by Rounded into an int64.
  static constexpr auto fields = std::make_tuple(
      field<I32>("_oxtp", &R::_oxtp, O), field<I32>("domn", &R::domn), field<Text>("date", &R::date),
      field<I32>("lino", &R::lino), field<I32>("sess", &R::sess), field<Text>("txse", &R::txse),
      field<NumberAsText>("comp", &R::comp), field<Text>("sett", &R::sett), field<Text>("comm", &R::comm, O),
      field<I32>("asty", &R::asty, O), field<Text>("mark", &R::mark, O), field<Text>("symb", &R::symb, O),
      field<Enum<BSAction>>("losh", &R::losh, D), field<Enum<PriceType>>("txpt", &R::txpt, D),
      field<F64>("txpr", &R::txpr, O), field<I64>("txsh", &R::txsh, O),
      field<Enum<TimeInForce>>("txcn", &R::txcn, D), field<I32>("txst", &R::txst, O),
      field<Enum<OrderType>>("txtr", &R::txtr, D), field<Enum<PriceType>>("ttpt", &R::ttpt, D),
      field<F64>("txvp", &R::txvp, O), field<I32>("txun", &R::txun, O), field<I32>("txvs", &R::txvs, O),
      field<I32>("txex", &R::txex, O), field<Rounded>("txem", &R::txem, D), field<I32>("ttov", &R::ttov, O),
      field<F64>("ttor", &R::ttor, O), field<Text>("clor", &R::clor, O), field<Text>("tttm", &R::tttm, O),
      field<Text>("txtm", &R::txtm, O), field<Text>("ttec", &R::ttec, O), field<Text>("txec", &R::txec, O));
};

}  // namespace orvik::models
