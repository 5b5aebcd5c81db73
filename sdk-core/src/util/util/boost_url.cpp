// Debian ships Boost.URL without its compiled library: build it here, once.
#include <boost/url/src.hpp>
