#pragma once
// Pairs replies from the server with the calls that wait for them, by request id.
#include <cstdint>
#include <limits>
#include <mutex>
#include <string>
#include <unordered_map>

#include "util/channel.hpp"
#include "util/error.hpp"
#include "util/json_tree.hpp"
#include "util/received_body.hpp"

namespace orvik::transport {

// What a reply channel carries: the reply body, or an error such as ConnectionClosed.
using CallReply = Result<json::Tree>;
using ReplySender = util::Sender<CallReply>;
using ReplyReceiver = util::Receiver<CallReply>;

class ConnectionClosed final : public ErrorBase {
 public:
  std::string display() const override { return "Unable to make method calls because underlying connection is closed"; }
  std::string debug() const override { return "ConnectionClosed"; }
};

class Timeout final : public ErrorBase {
 public:
  std::string display() const override { return "The event waited for never came"; }
  std::string debug() const override { return "Timeout"; }
};

// A reply that came for a call but could not be read: the reason says why.
class UnreadableReply final : public ErrorBase {
 public:
  explicit UnreadableReply(std::string why) : why_(std::move(why)) {}
  std::string display() const override { return why_; }
  std::string debug() const override { return "UnreadableReply(" + why_ + ")"; }

 private:
  std::string why_;
};

// The send error of a reply channel whose receiver is gone.
class SendError final : public ErrorBase {
 public:
  std::string display() const override { return "sending on a closed channel"; }
  std::string debug() const override { return "SendError { .. }"; }
};

class WaitingCallRegistry {
 public:
  // Log lines show a reply body as `lines` says; the layer that knows which
  // members are secret, and how received text is read, gives it.
  explicit WaitingCallRegistry(json::BodyLines lines) : lines_(lines) {}

  // Register before sending, so that a reply cannot overtake its registration.
  // The generation names the connection the call went out on.
  ReplyReceiver register_call(std::string id, std::uint64_t generation = 0);
  // An unknown id is logged and dropped; a waiter that is gone gives SendError.
  Result<void> resolve_call(std::string id, json::ReceivedBody reply);
  void deregister_call(std::string id);
  // Ends the waiting call of `id`, if there is one, with `error` instead of
  // a reply; false when no call of that id is registered.
  bool fail_call(const std::string& id, Error error);
  // Tells every waiter ConnectionClosed; their entries stay registered.
  void cancel_all_calls();
  // The same for the calls of connections up to this generation only: an old
  // connection that ends late must not fail the calls of a newer one.
  void cancel_calls(std::uint64_t up_to_generation);

  bool is_registered(const std::string& id) const;

 private:
  struct Waiter {
    ReplySender tx;
    std::uint64_t generation;
  };

  const json::BodyLines lines_;
  mutable std::mutex m_;
  std::unordered_map<std::string, Waiter> calls_;
};

}  // namespace orvik::transport
