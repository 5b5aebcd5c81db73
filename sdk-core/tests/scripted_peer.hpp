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

#include <boost/system/error_code.hpp>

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

  // Sends a close frame without a code; of its bytes only the first
  // `only`, when that is fewer.
  void send_close(std::size_t only = std::string::npos);

  // Sends a ping or a pong frame with `payload`, then `texts`, in one write.
  enum class Control { Ping, Pong };
  void send_control(Control kind, std::string_view payload, const std::vector<std::string>& texts = {});

 private:
  struct State;
  std::unique_ptr<State> s_;
};

// What a test makes of the client's streams that an opener makes, through a
// stream that hands everything else to them: writes, pings or reads that
// fail at once with an error of the test's choosing, and a write's
// completion held until the test lets it go. Set before or while the
// connection is served; it outlives the streams.
class StreamFaults {
 public:
  StreamFaults();
  ~StreamFaults();
  StreamFaults(const StreamFaults&) = delete;
  StreamFaults& operator=(const StreamFaults&) = delete;

  // Wraps every stream that `open` makes.
  orvik::transport::StreamOpener opener(orvik::transport::StreamOpener open);

  // From now on each write, ping or read (none: as the stream does it)
  // fails with `ec` without reaching the stream.
  void fail_writes(boost::system::error_code ec);
  void fail_pings(boost::system::error_code ec);
  void fail_reads(boost::system::error_code ec);

  // From now on the read in which the server's close frame comes never
  // completes, as over a socket whose server keeps its end open after the
  // closing handshake: only the close's time-out ends it then.
  void keep_open_after_close();

  // The completion of the next write is kept once the write is done, until
  // `release`.
  void hold_next_write();
  // Waits until a write's completion is kept; false when none was.
  bool wait_held();
  // Hands the kept completion to the connection's io_context, which still
  // serves it: it runs after whatever was posted there before.
  void release();

  // Lets everything through again.
  void heal();

  // Waits until every stream it made has been destroyed, as the
  // connection's thread does last; false when one is still held.
  bool wait_streams_gone();

  // The faults as the streams see them.
  struct State;

 private:
  std::shared_ptr<State> s_;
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
