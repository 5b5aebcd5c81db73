#pragma once
// What leaves the trading layer: session events and the callback messages
// that carry pushed notices to the user's callbacks.
#include <list>
#include <optional>
#include <string>
#include <utility>

#include "orvik/models/filled.hpp"
#include "orvik/models/order_result.hpp"
#include "util/channel.hpp"

namespace orvik {

class EventCode {
 public:
  enum class Kind { LoggedIn, Connected, Disconnect, ManualDisconnect, PongMissed, GeneralError, ChangePass, UserDefTooLong };

  EventCode(Kind kind, std::string text = {}) : kind_(kind), text_(std::move(text)) {}  // NOLINT

  Kind kind() const { return kind_; }
  // The code and message that on_event receives.
  std::string code() const;
  std::string message() const;
  std::string debug() const;

  bool operator==(const EventCode& o) const { return kind_ == o.kind_ && text_ == o.text_; }

 private:
  Kind kind_;
  std::string text_;  // ChangePass and UserDefTooLong carry their own text
};

struct CallbackMsg {
  enum class Kind { Order, OrderChanged, Filled, Event };
  Kind kind;
  std::optional<std::string> error;  // a rejected notice
  std::optional<models::OrderResult> order;
  std::optional<models::FilledData> filled;
  std::optional<EventCode> event;
};

// Events queue in a list, so that a login can make its LoggedIn event's
// place before it is taken on, and tell it then asking for no memory.
using EventQueue = std::list<EventCode>;
using EventSender = util::Sender<EventCode, EventQueue>;
using EventReceiver = util::Receiver<EventCode, EventQueue>;
inline std::pair<EventSender, EventReceiver> event_channel() { return util::channel<EventCode, EventQueue>(); }
using CallbackSender = util::Sender<CallbackMsg>;
using CallbackReceiver = util::Receiver<CallbackMsg>;

}  // namespace orvik
