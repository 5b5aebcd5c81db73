// A shared library that loads but has no OSSL_provider_init: what OpenSSL
// finds where another build's module, or anything else, is named legacy.so.
extern "C" int orvik_not_a_provider() { return 1; }
