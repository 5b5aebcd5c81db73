#pragma once
// Named points in the work of the library's own threads, of a call's wait
// and of the making of the certificates' library context. Nothing in the library watches them: a test does, to make memory run
// out from a given point on in the thread that reaches it. Unwatched, a step
// costs one atomic load.
#include <atomic>

namespace orvik::util {

enum class Step : unsigned char {
  // The connection's thread, at the start of each kind of handler.
  ConnectionSend,       // a text handed to it to write
  ConnectionWriteDone,  // a write's completion
  HeartbeatPing,        // the heartbeat sends a ping
  HeartbeatCheck,       // the heartbeat looks for the pong
  ConnectionClose,      // a closing handshake starts on this side
  CloseTimer,           // the closing handshake's time is up
  ControlFrame,         // a ping, pong or close frame came
  MessageRead,          // a read's completion
  ConnectionDrain,      // the thread answers what was posted after its end
  // A connect's own thread, as it starts opening the connection.
  ConnectStarts,
  // The incoming-message thread, for each message it takes.
  IncomingMessage,
  // The session's event forwarder, for each event it takes.
  EventForward,
  // A caller starts waiting for its call's reply.
  CallerWaits,
  // A thread waits for memory to come back before it tries again.
  WaitsForMemory,
  // The certificates' library context, being made, starts its legacy
  // provider, and has tried its providers.
  CertLegacyStarts,
  CertProvidersTried,
};

using StepWatcher = void (*)(Step) noexcept;

namespace detail {
inline std::atomic<StepWatcher> step_watcher{nullptr};
}

// Installs the watcher (null: none).
inline void watch_steps(StepWatcher watcher) noexcept { detail::step_watcher.store(watcher); }

inline void step(Step s) noexcept {
  if (const StepWatcher w = detail::step_watcher.load(std::memory_order_acquire)) w(s);
}

}  // namespace orvik::util
