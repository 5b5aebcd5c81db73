#pragma once
// The OpenSSL library context of the library's TLS clients: the trading
// connection and the market-data request. OpenSSL 3.0 keeps for good
// whatever a first use that ran out of memory left in a context (a table of
// algorithms half filled, a part of the context never made), and the
// process's default context is the application's own: a first connect that
// ran out there broke every later one, and the application's TLS with it.
// So the TLS clients have a context of their own, made whole before its
// first use and kept for the process: once whole, nothing more is made in
// it, and a connect or transfer that memory fails leaves it as it was.
#include <openssl/types.h>

namespace orvik::util {

// The context, made whole first where it is still to be made: its provider
// loaded, every kind of algorithm the provider offers made in full, its
// random generators and a TLS context's tables made. Throws std::bad_alloc
// where memory keeps it from being made whole; what was made is freed then,
// and made again at the next call.
OSSL_LIB_CTX* tls_library_context();

// The same, as a session starts, with memory to spare rather than in its
// first connect; false where memory kept it from being made whole.
bool prepare_tls_library() noexcept;

namespace for_tests {

// Puts `ctx` in place of the context, or none (the next call makes it
// anew); returns the one before, which the caller then owns.
OSSL_LIB_CTX* exchange_tls_library_context(OSSL_LIB_CTX* ctx);

}  // namespace for_tests

}  // namespace orvik::util
