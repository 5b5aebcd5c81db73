#pragma once
// The batch methods of `Stock` and the `BatchResult` class.
#include "orvik/models/batch.hpp"
#include "py_model.hpp"

namespace orvik::py {

// One batch of the day, as `batch_order_lists` gives it; read-only.
template <>
struct PyRecord<models::BatchResult> : RecordDefaults {
  static constexpr AttrDoc kDocs[] = {
      {"branch_no", "帳號"},
      {"account", "帳號"},
  };
  static constexpr std::span<const AttrDoc> docs{kDocs};
};

// Adds the six batch methods to the `Stock` class, in the class's method order.
void define_batch_methods(TypeBuilder& b);

}  // namespace orvik::py
