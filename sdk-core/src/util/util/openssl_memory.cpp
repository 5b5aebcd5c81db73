#include "util/openssl_memory.hpp"

#include <openssl/err.h>

namespace orvik::util {

bool openssl_ran_out(bool empty_means_out) noexcept {
  bool any = false;
  bool out = false;
  while (const unsigned long code = ERR_get_error()) {
    any = true;
    if (ERR_GET_REASON(code) == ERR_R_MALLOC_FAILURE) out = true;
  }
  return out || (!any && empty_means_out);
}

bool openssl_errors_ready() noexcept {
  // The queue is made by the first error put there: one of ours, taken off.
  ERR_clear_error();
  ERR_raise(ERR_LIB_NONE, ERR_R_MALLOC_FAILURE);
  const bool ready = ERR_peek_error() != 0;
  ERR_clear_error();
  return ready;
}

}  // namespace orvik::util
