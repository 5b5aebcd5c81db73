/*
 * Holds each thread's wait host in a thread-local slot that scopes set and restore in nesting
 * order.
 */
#include "util/wait.hpp"

namespace orvik::util {
namespace {
thread_local WaitHost* t_host = nullptr;
}

WaitHost* wait_host() { return t_host; }

WaitHostScope::WaitHostScope(WaitHost* host) : outer_(t_host) { t_host = host; }

WaitHostScope::~WaitHostScope() { t_host = outer_; }

}  // namespace orvik::util
