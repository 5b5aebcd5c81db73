/*
 * Declares the status block that replies carry and registers its six fields with models::Record by
 * name, so the generic record reader can fill a TAStatus.
 */
#pragma once
// Inbound message types: the reply status block.
#include <optional>
#include <string>

#include "orvik/models/record.hpp"

namespace orvik {

struct TAStatus {
  std::string date;
  std::string time;
  std::int64_t code = 0;
  std::int64_t count = 0;
  // This and erro are the only fields marked Presence::Optional in the table below.
  std::optional<std::string> cause;
  std::optional<std::string> erro;
};

template <>
struct models::Record<TAStatus> {
  static constexpr std::string_view name = "TAStatus";
  static constexpr auto fields = std::make_tuple(
      field<Text>("date", &TAStatus::date), field<Text>("time", &TAStatus::time), field<I64>("code", &TAStatus::code),
      field<I64>("count", &TAStatus::count), field<Text>("cause", &TAStatus::cause, Presence::Optional),
      field<Text>("erro", &TAStatus::erro, Presence::Optional));
};

}  // namespace orvik
