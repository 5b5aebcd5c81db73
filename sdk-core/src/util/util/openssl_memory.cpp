#include "util/openssl_memory.hpp"

#include <openssl/err.h>
#include <openssl/ssl.h>

#include <atomic>
#include <iterator>
#include <new>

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

bool openssl_ran_out_unless(std::initializer_list<OpensslReason> genuine, bool empty_is_genuine) noexcept {
  bool any = false;
  bool out = false;
  bool named = false;
  while (const unsigned long code = ERR_get_error()) {
    any = true;
    const int lib = ERR_GET_LIB(code);
    const int reason = ERR_GET_REASON(code);
    if (reason == ERR_R_MALLOC_FAILURE) out = true;
    for (const OpensslReason& g : genuine) {
      if (g.lib == lib && (g.reason == 0 || g.reason == reason)) named = true;
    }
  }
  if (!any) return !empty_is_genuine;
  return out || !named;
}

OpensslErrors::OpensslErrors(unsigned long first) noexcept {
  if (first != 0) codes_[count_++] = first;
  while (const unsigned long code = ERR_get_error()) {
    if (count_ < std::size(codes_)) codes_[count_++] = code;
  }
}

void OpensslErrors::add(unsigned long code) noexcept {
  if (code != 0 && count_ < std::size(codes_)) codes_[count_++] = code;
}

bool OpensslErrors::ran_out() const noexcept {
  for (unsigned i = 0; i < count_; ++i) {
    if (!ERR_SYSTEM_ERROR(codes_[i]) && ERR_GET_REASON(codes_[i]) == ERR_R_MALLOC_FAILURE) return true;
  }
  return false;
}

bool openssl_errors_ready() noexcept {
  // The queue is made by the first error put there: one of ours, taken off.
  ERR_clear_error();
  ERR_raise(ERR_LIB_NONE, ERR_R_MALLOC_FAILURE);
  const bool ready = ERR_peek_error() != 0;
  ERR_clear_error();
  return ready;
}

bool prepare_openssl() noexcept {
  static std::atomic<bool> done{false};
  if (done.load(std::memory_order_acquire)) return true;
  // OpenSSL's start (its configuration file read into the default context
  // among them) and the index every TLS context asks for: each made once for
  // the process, and failed for good where memory ran out meanwhile. Nothing
  // is made in the default context's tables: that is the application's.
  if (OPENSSL_init_ssl(OPENSSL_INIT_LOAD_SSL_STRINGS | OPENSSL_INIT_LOAD_CRYPTO_STRINGS, nullptr) != 1 ||
      SSL_get_ex_data_X509_STORE_CTX_idx() < 0) {
    return false;
  }
  ERR_clear_error();
  done.store(true, std::memory_order_release);
  return true;
}

ThreadDefaultContext::ThreadDefaultContext(OSSL_LIB_CTX* ctx) : prev_(OSSL_LIB_CTX_set0_default(ctx)) {
  if (prev_ == nullptr) throw std::bad_alloc();
  if (OSSL_LIB_CTX_set0_default(nullptr) != ctx) {
    OSSL_LIB_CTX_set0_default(prev_);
    throw std::bad_alloc();
  }
}

ThreadDefaultContext::~ThreadDefaultContext() { OSSL_LIB_CTX_set0_default(prev_); }

}  // namespace orvik::util
