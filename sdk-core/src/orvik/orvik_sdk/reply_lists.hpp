#pragma once
// How the session reads the record lists of its replies, shared by the query
// calls and the fuzz targets.
#include <vector>

#include "orvik/json.hpp"
#include "orvik/models/filled.hpp"
#include "orvik/models/order_result.hpp"
#include "orvik/orvik_sdk/error.hpp"

namespace orvik {

// The order list of an order query: absent is "no data", unreadable a
// failed call with the reader's text.
Result<std::vector<models::OrderResult>> order_list(json::Value body);
Result<std::vector<models::FilledData>> fill_list(json::Value body);

// Nothing where the records would stand is an empty answer.
template <class T>
Result<std::vector<T>> empty_if_absent(Result<std::vector<T>> r) {
  if (!r) {
    const auto* s = r.error().template as<SdkError>();
    if (s && s->kind() == SdkError::Kind::EmptyTargetResponseError) return std::vector<T>{};
  }
  return r;
}

}  // namespace orvik
