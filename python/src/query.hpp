#pragma once
// The shape of every query method of `Stock` and `Accounting`: the session
// operation runs without the interpreter lock (other threads and the
// callbacks go on while it waits for the server) and its outcome becomes a
// `CustomReturnType`.
#include <type_traits>
#include <utility>
#include <vector>

#include "orvik/orvik_sdk/error.hpp"
#include "py_model.hpp"
#include "session.hpp"

namespace orvik::py {

// `op(sdk)` under the session lock; the lock is let go before the
// interpreter lock is taken back.
template <class Op>
auto run_query(SdkHandle handle, Op&& op) {
  Unlocked unlocked;
  auto lock = handle.lock();
  return op(*lock);
}

template <class T>
struct is_vector : std::false_type {};
template <class T>
struct is_vector<std::vector<T>> : std::true_type {};

// A list of records becomes a new Python list, one record a new object.
template <class T>
Ref query_result(Result<T> r) {
  if (!r) return failure(sdk_error_from_any(r.error()).display());
  if constexpr (is_vector<T>::value) {
    return success(list_into_py(std::move(r.value())));
  } else {
    return success(into_py(std::move(r.value())));
  }
}

}  // namespace orvik::py
