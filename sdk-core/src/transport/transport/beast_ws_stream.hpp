#pragma once
// The WsStream of a Beast WebSocket, over TCP, TLS or a test stream.
#include <cstdint>
#include <memory>
#include <string_view>
#include <utility>

#include <boost/asio/buffer.hpp>
#include <boost/beast/core/stream_traits.hpp>
#include <boost/beast/websocket/stream.hpp>

#include "transport/base_websocket_client.hpp"

namespace orvik::transport {

// A WsStream over a Beast WebSocket on `Next`, a TCP, TLS or test stream.
template <class Next>
class BeastWsStream final : public WsStream {
 public:
  // `keep` is whatever the stream needs to outlive it (the TLS context).
  template <class... A>
  explicit BeastWsStream(std::shared_ptr<void> keep, A&&... args)
      : keep_(std::move(keep)), ws_(std::forward<A>(args)...) {
    // The reader bounds a message itself, so that it can tell the size.
    ws_.read_message_max(0);
  }

  boost::beast::websocket::stream<Next>& ws() { return ws_; }

  void async_read_some(boost::beast::flat_buffer& buffer, ReadCompletion done) override {
    ws_.async_read_some(buffer, 0, std::move(done));
  }
  bool is_message_done() const override { return ws_.is_message_done(); }
  std::uint64_t frame_rest() const override {
    // Beast's hint for the next read is the rest of the frame, but 1 where
    // it knows none.
    const std::size_t hint = ws_.read_size_hint(1);
    return ws_.is_message_done() || hint == 1 ? 0 : hint;
  }
  void async_write_text(std::string_view text, ReadCompletion done) override {
    ws_.text(true);
    ws_.async_write(boost::asio::buffer(text.data(), text.size()), std::move(done));
  }
  void async_ping(Completion done) override { ws_.async_ping({}, std::move(done)); }
  void async_close(Completion done) override {
    ws_.async_close(boost::beast::websocket::close_reason{}, std::move(done));
  }
  bool got_text() const override { return ws_.got_text(); }
  bool is_open() const override { return ws_.is_open(); }
  void control_callback(ControlCallback cb) override {
    namespace websocket = boost::beast::websocket;
    ws_.control_callback([cb = std::move(cb)](websocket::frame_type kind, boost::beast::string_view payload) {
      const ControlKind k = kind == websocket::frame_type::ping   ? ControlKind::Ping
                            : kind == websocket::frame_type::pong ? ControlKind::Pong
                                                                  : ControlKind::Close;
      cb(k, std::string_view(payload.data(), payload.size()));
    });
  }
  boost::beast::websocket::close_reason reason() const override { return ws_.reason(); }
  void abort() override {
    auto& lowest = boost::beast::get_lowest_layer(ws_);
    if constexpr (requires { lowest.socket(); }) {
      error_code ignored;
      lowest.socket().shutdown(boost::asio::ip::tcp::socket::shutdown_both, ignored);
      lowest.socket().close(ignored);
    } else {
      lowest.close();
    }
  }

 private:
  std::shared_ptr<void> keep_;
  boost::beast::websocket::stream<Next> ws_;
};

}  // namespace orvik::transport
