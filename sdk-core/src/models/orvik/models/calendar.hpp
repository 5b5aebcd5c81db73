/*
 * Describes the trading-calendar push: a Calendar record of common fields that may carry one
 * nested CalendarUnit under "c15". Both field tables give each member only its wire key, unlike
 * the two-name form the reply records use.
 */
#pragma once
// The trading-calendar push: read, logged and dropped.
#include <optional>
#include <string>

#include "orvik/models/record.hpp"

namespace orvik::models {

struct CalendarUnit {
  std::int32_t tmno = 0;
  std::int32_t stts = 0;
  std::int32_t sust = 0;
  std::string next;
  std::string prev;
  std::string start;
  std::string finish;
};

template <>
struct Record<CalendarUnit> {
  using R = CalendarUnit;
  static constexpr std::string_view name = "CalendarUnit";
  // No member here is marked Presence::Optional, so a unit that lacks any of these keys fails to
  // read.
  static constexpr auto fields = std::make_tuple(field<I32>("tmno", &R::tmno), field<I32>("stts", &R::stts),
                                                 field<I32>("sust", &R::sust), field<Text>("next", &R::next),
                                                 field<Text>("prev", &R::prev), field<Text>("start", &R::start),
                                                 field<Text>("finish", &R::finish));
};

struct Calendar {
  std::int32_t domn = 0;
  std::int32_t sbdm = 0;
  std::int32_t lino = 0;
  std::string mark;
  std::int32_t sess = 0;
  // Left empty when the push has no "c15" member, since this is the only field of Calendar marked
  // optional.
  std::optional<CalendarUnit> c15;
};

template <>
struct Record<Calendar> {
  using R = Calendar;
  static constexpr std::string_view name = "Calendar";
  static constexpr auto fields = std::make_tuple(field<I32>("domn", &R::domn), field<I32>("sbdm", &R::sbdm),
                                                 field<I32>("lino", &R::lino), field<Text>("mark", &R::mark),
                                                 field<I32>("sess", &R::sess),
                                                 field<Nested<CalendarUnit>>("c15", &R::c15, Presence::Optional));
};

}  // namespace orvik::models
