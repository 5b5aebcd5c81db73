/*
 * Describes one batch of a batch order as the batch list gives it. Each reply key maps to the name
 * the caller sees.
 */
#pragma once
// One batch of a batch order, from the batch list.
#include <string>

#include "orvik/models/record.hpp"

namespace orvik::models {

struct BatchResult {
  std::int32_t function_type = 0;
  std::string date;
  std::string branch_no;
  std::string account;
  std::string batch_seq_no;
};

template <>
struct Record<BatchResult> {
  using R = BatchResult;
  static constexpr std::string_view name = "BatchResult";
  // Each field pairs a reply key with an output name, for example "txse" fills batch_seq_no. comp
  // is read through NumberAsText into a string.
  static constexpr auto fields = std::make_tuple(
      field<I32>("_oxtp", "function_type", &R::function_type), field<Text>("date", "date", &R::date),
      field<NumberAsText>("comp", "branch_no", &R::branch_no), field<Text>("sett", "account", &R::account),
      field<Text>("txse", "batch_seq_no", &R::batch_seq_no));
};

}  // namespace orvik::models
