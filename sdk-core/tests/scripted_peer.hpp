#pragma once
// A WebSocket server end over Beast's test stream that a test drives step by
// step, and the client stream a connection opens over it. Beast's WebSocket
// over the test stream is built once, in scripted_peer.cpp, not in every test
// that uses it.
#include <chrono>
#include <cstddef>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "transport/websocket_connection.hpp"

namespace scripted {

// The server's end of a client stream whose n-th operation, counted from one,
// fails, and every one after it (Beast's test::fail_count): a read, a write,
// the teardown after a closing handshake, those of the opening handshake
// too. What the client sends is decoded on the side, so that nothing goes
// back by itself (no pong, no answer to a close): the client gets what the
// test sends and no more. The server side runs on the test's thread only,
// inside the calls below; a Peer outlives the connections it opens.
class Peer {
 public:
  // Only ever waited out when something hangs.
  static constexpr std::chrono::seconds kGuard{30};

  explicit Peer(std::size_t fail_at);
  ~Peer();
  Peer(const Peer&) = delete;
  Peer& operator=(const Peer&) = delete;

  // Opens the client's stream on the connection's io_context, with the
  // opening handshake; a failed handshake gives its error.
  orvik::transport::StreamOpener opener();

  // The text messages that have reached the server and were not taken yet;
  // waits for nothing more.
  std::vector<std::string> take_texts();

  // Waits until the client has sent its close frame or let go of the stream;
  // true for a close frame, none when neither came.
  std::optional<bool> wait_close_or_gone();

  // Waits until the client has let go of the stream.
  bool wait_gone();

  // Sends text messages in one write.
  void send_texts(const std::vector<std::string>& texts);

  // Sends a close frame without a code.
  void send_close();

 private:
  struct State;
  std::unique_ptr<State> s_;
};

// One frame as a server writes it: its payload size, whether it ends its
// message, and the message's kind.
struct Frame {
  std::size_t size;
  bool fin = true;
  bool binary = false;
};

// The bytes a server's WebSocket writes for `frames`, one after another.
std::string server_bytes(const std::vector<Frame>& frames);

// A server end in the test's hands: what the test writes there is, byte for
// byte, what the client's reader reads.
class RawServer {
 public:
  RawServer();
  ~RawServer();
  RawServer(const RawServer&) = delete;
  RawServer& operator=(const RawServer&) = delete;

  // Opens the client's stream with the opening handshake, which this end
  // accepts.
  orvik::transport::StreamOpener opener();
  void write(std::string_view bytes);

 private:
  struct State;
  std::unique_ptr<State> s_;
};

}  // namespace scripted
