#include "transport/waiting_call_registry.hpp"

#include <new>

#include "util/log.hpp"
#include "util/memory.hpp"

namespace orvik::transport {

namespace {
constexpr std::string_view kTarget = "sdk_core::transport::waiting_call_registry";
}

ReplyReceiver WaitingCallRegistry::register_call(std::string id, std::uint64_t generation) {
  auto [tx, rx] = util::channel<CallReply>();
  std::lock_guard lk(m_);
  // A second registration replaces the first: its waiter sees a closed channel.
  calls_.insert_or_assign(id, Waiter{std::move(tx), generation});
  log::trace(kTarget, "registered {}", id);
  return std::move(rx);
}

Result<void> WaitingCallRegistry::resolve_call(std::string id, json::ReceivedBody reply) {
  // Its lines are made outside the lock, which every call takes to register.
  if (log::enabled(log::Level::Trace)) {
    auto kept = reply.show_kept(lines_, [](const std::string& line) { log::trace(kTarget, "Resolving call: {}", line); });
    // Its call learns why rather than take a null for its reply.
    if (!kept) {
      (void)fail_call(id, UnreadableReply(kept.error().display()));
      return {};
    }
  }
  ReplySender tx;
  bool waited = false;
  {
    std::lock_guard lk(m_);
    log::trace(kTarget, "response callid: {}", id);
    if (auto it = calls_.find(id); it != calls_.end()) {
      tx = std::move(it->second.tx);
      calls_.erase(it);
      waited = true;
    }
  }
  if (!waited) {
    if (log::enabled(log::Level::Warn)) log::warn(kTarget, "duplicate requestID, {} {}", id, reply.shown_freed(lines_));
    return {};
  }
  if (!tx.send(CallReply(reply.take()))) {
    log::warn(kTarget, "reply for call {} dropped: its caller no longer waits", id);
    return SendError();
  }
  return {};
}

void WaitingCallRegistry::deregister_call(std::string id) {
  log::trace(kTarget, "Deregistering call");
  ReplySender gone;
  std::lock_guard lk(m_);
  // An id that is not registered any more (its reply came first) is fine.
  if (auto it = calls_.find(id); it != calls_.end()) {
    gone = std::move(it->second.tx);
    calls_.erase(it);
  }
}

bool WaitingCallRegistry::fail_call(const std::string& id, Error error) {
  ReplySender tx;
  {
    std::lock_guard lk(m_);
    auto it = calls_.find(id);
    if (it == calls_.end()) return false;
    tx = std::move(it->second.tx);
    calls_.erase(it);
  }
  log::trace(kTarget, "Failing call {}", id);
  (void)tx.send(CallReply(std::move(error)));
  return true;
}

void WaitingCallRegistry::cancel_all_calls() { cancel_calls(std::numeric_limits<std::uint64_t>::max()); }

void WaitingCallRegistry::cancel_calls(std::uint64_t up_to_generation) {
  util::if_memory_allows([] { log::trace(kTarget, "Cancelling outstanding method calls"); });
  std::lock_guard lk(m_);
  for (auto it = calls_.begin(); it != calls_.end();) {
    if (it->second.generation > up_to_generation) {
      ++it;
      continue;
    }
    util::if_memory_allows(
        [&] { log::trace(kTarget, "Telling waiting method call {} that the connection closed", it->first); });
    bool told = false;
    try {
      told = it->second.tx.send(CallReply(ConnectionClosed()));
    } catch (const std::bad_alloc&) {
      // Its waiter still learns that nothing will come: its channel closes
      // with the entry, which asks for no memory.
      it = calls_.erase(it);
      continue;
    }
    if (told) {
      ++it;
    } else {
      util::if_memory_allows([&] {
        log::trace(kTarget, "Couldn't send ConnectionClosed to waiting method call: {} because {}", it->first,
                   SendError().debug());
      });
      // Nobody can ever take a reply for it: keeping it would only grow the map.
      it = calls_.erase(it);
    }
  }
}

bool WaitingCallRegistry::is_registered(const std::string& id) const {
  std::lock_guard lk(m_);
  return calls_.count(id) != 0;
}

}  // namespace orvik::transport
