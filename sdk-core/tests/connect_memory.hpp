#pragma once
// How a connect that memory ran out in may end.
#include <atomic>
#include <chrono>
#include <memory>
#include <string>
#include <utility>

#include <boost/asio/error.hpp>
#include <boost/url/parse.hpp>

#include "orvik/ws_connector.hpp"
#include "util/error.hpp"

inline constexpr const char* kConnectOutOfMemory = "memory ran out while connecting";

// glibc tells of memory that ran out in a name lookup as of a name not
// found, and a failed lookup ends the connect: nothing on our side can tell
// the two apart.
inline bool lookup_failure(const orvik::Error& error) {
  const std::string text = error.display();
  for (const auto code : {boost::asio::error::host_not_found, boost::asio::error::host_not_found_try_again}) {
    if (text == "IO error: " + boost::system::error_code(code).message()) return true;
  }
  return false;
}

// Whether a connect that memory ran out in ended as it may.
inline bool ended_for_memory(const orvik::Error& error) {
  return error.display() == kConnectOutOfMemory || lookup_failure(error);
}

// A connector to `url` with nothing between its connect and a call (no
// login sends anything first), and where its callbacks and events go.
struct PlainConnector {
  explicit PlainConnector(const std::string& url)
      : PlainConnector(url, orvik::util::channel<orvik::CallbackMsg>(), orvik::event_channel()) {}

  orvik::CallbackReceiver callbacks;
  orvik::EventReceiver events;
  orvik::WsConnector connector;

 private:
  PlainConnector(const std::string& url,
                 std::pair<orvik::CallbackSender, orvik::CallbackReceiver> callback_channel,
                 std::pair<orvik::EventSender, orvik::EventReceiver> event_channel)
      : callbacks(std::move(callback_channel.second)),
        events(std::move(event_channel.second)),
        connector(*boost::urls::parse_uri(url), nullptr, std::nullopt, std::chrono::seconds(100'000'000),
                  std::move(callback_channel.first), std::move(event_channel.first),
                  std::make_shared<std::atomic<bool>>(false),
                  orvik::ConnectorOpening{{}, {}, std::chrono::milliseconds(0)}) {}
};
