/*
 * These are in-memory WebSocket peers built on Beast's test streams, used to drive a client
 * connection from a test. Peer is a scripted server. Bytes the client writes reach wire_, pass
 * into feed_, and are read by a server-side decoder that collects text messages and whether a
 * close frame came. Frames to the client are made by an encoder into a buffer, then written raw to
 * wire_, so partial frames are possible. All of Peer's work runs on its own io_context, advanced
 * only when the test calls one of its methods, with Peer::kGuard bounding each wait. StreamFaults
 * wraps any opener's streams so that tests can inject errors, park a write's completion, or keep a
 * read waiting after a close. server_bytes and RawServer let tests send hand-made server bytes.
 */
#include "scripted_peer.hpp"

#include <array>
#include <chrono>
#include <condition_variable>
#include <cstddef>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <utility>
#include <vector>

#include <boost/asio/buffer.hpp>
#include <boost/asio/error.hpp>
#include <boost/asio/executor_work_guard.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/write.hpp>
#include <boost/beast/_experimental/test/fail_count.hpp>
#include <boost/beast/_experimental/test/stream.hpp>
#include <boost/beast/core/buffers_to_string.hpp>
#include <boost/beast/core/flat_buffer.hpp>
#include <boost/beast/http/empty_body.hpp>
#include <boost/beast/websocket/stream.hpp>

#include "transport/base_websocket_client.hpp"
#include "transport/beast_ws_stream.hpp"
#include "transport/websocket_connection.hpp"

namespace scripted {

namespace asio = boost::asio;
namespace beast = boost::beast;
namespace websocket = beast::websocket;
using TestWs = websocket::stream<beast::test::stream>;
using orvik::transport::error_code;

namespace {

// Puts a server WebSocket in the open state without a client: the answer to
// a made-up upgrade request goes to the peer of its next layer.
void open_server_end(TestWs& ws) {
  // accept() writes its answer into the stream's next layer, whose peer is feed_ or encoded_. No
  // client reads that answer.
  beast::http::request<beast::http::empty_body> upgrade{beast::http::verb::get, "/", 11};
  upgrade.set(beast::http::field::host, "localhost");
  upgrade.set(beast::http::field::upgrade, "websocket");
  upgrade.set(beast::http::field::connection, "upgrade");
  upgrade.set(beast::http::field::sec_websocket_key, "dGhlIHNhbXBsZSBub25jZQ==");
  upgrade.set(beast::http::field::sec_websocket_version, "13");
  ws.accept(upgrade);
}

}  // namespace

struct Peer::State {
  explicit State(std::size_t fail_at) : fail_(fail_at) {
    // The decoder reads whatever pump() writes into feed_. The encoder's frames collect in
    // encoded_, cleared here of the handshake answer so that it holds only frames. text(true)
    // makes the encoder send text frames.
    decoder_.next_layer().connect(feed_);
    open_server_end(decoder_);
    encoder_.next_layer().connect(encoded_);
    open_server_end(encoder_);
    encoded_.clear();
    encoder_.text(true);
  }

  // Opens the client's stream on the connection's io_context, with the
  // opening handshake; a failed handshake gives its error.
  orvik::transport::StreamOpener opener() {
    // The opener captures this, so the Peer must outlive any connection that uses it. fail_ is
    // handed to the client's test stream to count down to a simulated failure.
    return [this](asio::io_context& ioc) -> orvik::Result<std::unique_ptr<orvik::transport::WsStream>> {
      using Client = orvik::transport::BeastWsStream<beast::test::stream>;
      auto client = std::make_unique<Client>(nullptr, ioc, fail_);
      client->ws().next_layer().connect(wire_.next_layer());
      // The handshake and the accept are both blocking calls on one pair of streams, so the accept
      // needs its own thread.
      std::thread accept([this] {
        error_code ignored;
        wire_.accept(ignored);
      });
      error_code ec;
      try {
        client->ws().handshake("localhost", "/", ec);
      } catch (...) {
        // Memory ran out on the connection's side: the accept ends with it.
        client.reset();
        accept.join();
        throw;
      }
      // A client that gave up lets the accept end too.
      if (ec) client.reset();
      accept.join();
      if (ec) return orvik::transport::ws_error_from(ec);
      // From here the reading chains run on the Peer's io_context, not the connection's. They
      // advance only inside take_texts and run_until.
      pump();
      decode();
      return std::unique_ptr<orvik::transport::WsStream>(std::move(client));
    };
  }

  // The text messages that have reached the server and were not taken yet;
  // waits for nothing more.
  std::vector<std::string> take_texts() {
    // restart() is needed because a poll that ran out of work leaves the context stopped. poll()
    // runs only ready handlers, so a message still in transit shows up on a later call.
    ioc_.restart();
    ioc_.poll();
    // Exchanging leaves texts_ empty, so each message is returned once.
    return std::exchange(texts_, {});
  }

  // Waits until the client has sent its close frame or let go of the stream;
  // true for a close frame, none when neither came.
  std::optional<bool> wait_close_or_gone() {
    // decoded_all_ is set by decode's error path. The result is false when the stream ended
    // without a close frame, for example after pump closed feed_.
    if (!run_until([this] { return decoded_all_; })) return std::nullopt;
    return close_frame_;
  }

  // Waits until the client has let go of the stream.
  bool wait_gone() {
    return run_until([this] { return gone_; });
  }

  // Sends text messages in one write.
  void send_texts(const std::vector<std::string>& texts) {
    if (texts.empty()) return;
    // Each write puts one whole message into encoded_. send_encoded then hands all of them over in
    // one write, so the client can see several messages in one read.
    for (const auto& text : texts) encoder_.write(asio::buffer(text));
    send_encoded();
  }

  // Sends a close frame without a code; of its bytes only the first
  // `only`, when that is fewer.
  void send_close(std::size_t only) {
    // The encoder's own close waits for no answer: its input ends at once.
    encoder_.next_layer().close_remote();
    error_code ignored;
    encoder_.close(websocket::close_reason{}, ignored);
    // With `only` equal to 1, just the first byte of the close frame reaches the client. npos
    // sends it whole.
    send_encoded(only);
  }

  // Sends a ping or a pong frame, then texts, in one write.
  void send_control(Peer::Control kind, std::string_view payload, const std::vector<std::string>& texts) {
    websocket::ping_data data;
    // The payload must fit ping_data, whose capacity is the 125 bytes a control frame allows.
    data.assign(payload.data(), payload.size());
    if (kind == Peer::Control::Ping) {
      encoder_.ping(data);
    } else {
      encoder_.pong(data);
    }
    for (const auto& text : texts) encoder_.write(asio::buffer(text));
    send_encoded();
  }

  void send_encoded(std::size_t only = std::string::npos) {
    // substr with npos takes every byte. Clearing encoded_ makes the next send start empty.
    const std::string bytes(encoded_.str().substr(0, only));
    encoded_.clear();
    // A client that has gone gets nothing.
    error_code ignored;
    asio::write(wire_.next_layer(), asio::buffer(bytes), ignored);
  }

  // Everything the client writes goes to the decoder.
  void pump() {
    // The client's bytes are read up to 4096 at a time and copied unchanged into feed_. The read
    // then re-arms itself.
    wire_.next_layer().async_read_some(asio::buffer(raw_), [this](error_code ec, std::size_t n) {
      if (ec) {
        // An error means the client closed or destroyed its end. Closing feed_ ends the decoder's
        // pending read, which then sets decoded_all_.
        gone_ = true;
        feed_.close();
        return;
      }
      error_code ignored;
      asio::write(feed_, asio::buffer(raw_.data(), n), ignored);
      pump();
    });
  }

  void decode() {
    decoder_.async_read(decoded_, [this](error_code ec, std::size_t) {
      if (ec) {
        // Only websocket::error::closed means the decoder received a close frame.
        close_frame_ = ec == websocket::error::closed;
        decoded_all_ = true;
        return;
      }
      texts_.push_back(beast::buffers_to_string(decoded_.data()));
      // The buffer is emptied after each message, so every entry in texts_ holds exactly one
      // message.
      decoded_.consume(decoded_.size());
      decode();
    });
  }

  // poll() first runs what is ready. run_one_until then blocks for one handler at a time and
  // returns 0 when the deadline passes or the work runs out. A final check of done() decides the
  // result.
  bool run_until(const std::function<bool()>& done) {
    const auto deadline = std::chrono::steady_clock::now() + Peer::kGuard;
    ioc_.restart();
    ioc_.poll();
    while (!done()) {
      if (ioc_.run_one_until(deadline) == 0) return done();
    }
    return true;
  }

  // ioc_ is declared first, so it is destroyed last, after the streams and buffers that refer to
  // it.
  asio::io_context ioc_;
  beast::test::fail_count fail_;
  // wire_'s next layer carries raw bytes both ways, which is how send_encoded can bypass its
  // framing.
  TestWs wire_{ioc_};  // the client's peer
  std::array<char, 4096> raw_{};
  beast::test::stream feed_{ioc_};
  TestWs decoder_{ioc_};
  beast::flat_buffer decoded_;
  TestWs encoder_{ioc_};
  beast::test::stream encoded_{ioc_};
  std::vector<std::string> texts_;
  bool decoded_all_ = false;
  bool close_frame_ = false;
  bool gone_ = false;
};

Peer::Peer(std::size_t fail_at) : s_(std::make_unique<State>(fail_at)) {}
Peer::~Peer() = default;
orvik::transport::StreamOpener Peer::opener() { return s_->opener(); }
std::vector<std::string> Peer::take_texts() { return s_->take_texts(); }
std::optional<bool> Peer::wait_close_or_gone() { return s_->wait_close_or_gone(); }
bool Peer::wait_gone() { return s_->wait_gone(); }
void Peer::send_texts(const std::vector<std::string>& texts) { s_->send_texts(texts); }
void Peer::send_close(std::size_t only) { s_->send_close(only); }
void Peer::send_control(Control kind, std::string_view payload, const std::vector<std::string>& texts) {
  s_->send_control(kind, payload, texts);
}

// The state is shared by shared_ptr between StreamFaults and every FaultyStream, so it lives as
// long as either. Its mutex guards it across the test thread and the threads running stream
// completions.
struct StreamFaults::State {
  std::mutex m;
  std::condition_variable held_cv;
  // A fault that is set fails every later call of its kind, on every wrapped stream, until heal().
  std::optional<error_code> writes, pings, reads;
  bool hold = false;
  bool keep_open = false;
  // The kept completion, and where it runs.
  std::function<void()> held;
  asio::io_context* held_on = nullptr;
  std::condition_variable gone_cv;
  std::size_t live = 0;  // streams made and not yet destroyed

  std::optional<error_code> fault(std::optional<error_code> State::*which) {
    std::lock_guard lk(m);
    // The pointer to member picks the fault, and the copy is taken under the lock.
    return this->*which;
  }
};

namespace {

using orvik::transport::Completion;
using orvik::transport::ReadCompletion;

// The client's stream as the faults make it.
class FaultyStream final : public orvik::transport::WsStream {
 public:
  FaultyStream(std::unique_ptr<orvik::transport::WsStream> inner, asio::io_context& ioc,
               std::shared_ptr<StreamFaults::State> faults)
      : inner_(std::move(inner)), ioc_(ioc), faults_(std::move(faults)) {
    std::lock_guard lk(faults_->m);
    ++faults_->live;
  }
  ~FaultyStream() override {
    // The inner stream is destroyed before the count drops, so wait_streams_gone returns only
    // after it is gone.
    inner_.reset();
    std::lock_guard lk(faults_->m);
    --faults_->live;
    faults_->gone_cv.notify_all();
  }

  void async_read_some(beast::flat_buffer& buffer, ReadCompletion done) override {
    if (auto ec = faults_->fault(&StreamFaults::State::reads)) {
      // The error is posted rather than called, so the completion never runs inside
      // async_read_some, just as with a real asynchronous read.
      asio::post(ioc_, [done = std::move(done), ec = *ec] { done(ec, 0); });
      return;
    }
    bool keep_open = false;
    {
      std::lock_guard lk(faults_->m);
      keep_open = faults_->keep_open;
    }
    if (!keep_open) {
      inner_->async_read_some(buffer, std::move(done));
      return;
    }
    // The test stream's closing handshake ends the stream; a server's end
    // kept open would leave the read waiting until the socket is given up.
    inner_->async_read_some(buffer, [this, done = std::move(done)](error_code ec, std::size_t n) {
      // Reads before the server's close frame, and reads after abort(), complete as usual.
      if (!close_came_ || aborted_) {
        done(ec, n);
        return;
      }
      held_read_ = std::move(done);
      // The work guard keeps the io_context from running out of work while the read is parked.
      // Only abort() ends the read, with operation_aborted.
      held_work_.emplace(ioc_.get_executor());
    });
  }
  bool is_message_done() const override { return inner_->is_message_done(); }
  std::uint64_t frame_rest() const override { return inner_->frame_rest(); }
  void async_write_text(std::string_view text, ReadCompletion done) override {
    if (auto ec = faults_->fault(&StreamFaults::State::writes)) {
      asio::post(ioc_, [done = std::move(done), ec = *ec] { done(ec, 0); });
      return;
    }
    bool hold = false;
    {
      std::lock_guard lk(faults_->m);
      // The exchange makes a hold apply to the next write only.
      hold = std::exchange(faults_->hold, false);
    }
    if (!hold) {
      inner_->async_write_text(text, std::move(done));
      return;
    }
    // The text is still written. Only its completion is parked in the shared state, together with
    // the io_context that release() posts it to. The shared_ptr keeps that state alive even if the
    // stream is destroyed first.
    inner_->async_write_text(text, [faults = faults_, &ioc = ioc_, done = std::move(done)](error_code ec, std::size_t n) {
      std::lock_guard lk(faults->m);
      faults->held = [done, ec, n] { done(ec, n); };
      faults->held_on = &ioc;
      faults->held_cv.notify_all();
    });
  }
  void async_ping(Completion done) override {
    if (auto ec = faults_->fault(&StreamFaults::State::pings)) {
      asio::post(ioc_, [done = std::move(done), ec = *ec] { done(ec); });
      return;
    }
    inner_->async_ping(std::move(done));
  }
  void async_close(Completion done) override { inner_->async_close(std::move(done)); }
  bool got_text() const override { return inner_->got_text(); }
  bool is_open() const override { return inner_->is_open(); }
  void control_callback(orvik::transport::ControlCallback cb) override {
    inner_->control_callback([this, cb = std::move(cb)](orvik::transport::ControlKind kind, std::string_view payload) {
      // The flag is set before the client's callback runs, so a read completing after the close is
      // already held.
      if (kind == orvik::transport::ControlKind::Close) close_came_ = true;
      cb(kind, payload);
    });
  }
  websocket::close_reason reason() const override { return inner_->reason(); }
  void abort() override {
    inner_->abort();
    aborted_ = true;
    if (!held_read_) return;
    // A held read is finished with operation_aborted, and its work guard is dropped so the context
    // can stop.
    asio::post(ioc_, [done = std::move(held_read_)] { done(asio::error::operation_aborted, 0); });
    held_read_ = nullptr;
    held_work_.reset();
  }

 private:
  std::unique_ptr<orvik::transport::WsStream> inner_;
  asio::io_context& ioc_;
  std::shared_ptr<StreamFaults::State> faults_;
  bool close_came_ = false;  // the server's close frame
  bool aborted_ = false;
  // The read that a server keeping its end open leaves waiting.
  ReadCompletion held_read_;
  std::optional<asio::executor_work_guard<asio::io_context::executor_type>> held_work_;
};

}  // namespace

StreamFaults::StreamFaults() : s_(std::make_shared<State>()) {}
StreamFaults::~StreamFaults() = default;

// An error from the wrapped opener is returned unchanged, and only opened streams are wrapped.
orvik::transport::StreamOpener StreamFaults::opener(orvik::transport::StreamOpener open) {
  return [faults = s_, open = std::move(open)](
             asio::io_context& ioc) -> orvik::Result<std::unique_ptr<orvik::transport::WsStream>> {
    auto opened = open(ioc);
    if (!opened) return opened.error();
    return std::unique_ptr<orvik::transport::WsStream>(
        std::make_unique<FaultyStream>(std::move(opened.value()), ioc, faults));
  };
}

void StreamFaults::fail_writes(error_code ec) {
  std::lock_guard lk(s_->m);
  s_->writes = ec;
}
void StreamFaults::fail_pings(error_code ec) {
  std::lock_guard lk(s_->m);
  s_->pings = ec;
}
void StreamFaults::keep_open_after_close() {
  std::lock_guard lk(s_->m);
  s_->keep_open = true;
}
void StreamFaults::fail_reads(error_code ec) {
  std::lock_guard lk(s_->m);
  s_->reads = ec;
}

void StreamFaults::hold_next_write() {
  std::lock_guard lk(s_->m);
  s_->hold = true;
}

bool StreamFaults::wait_held() {
  std::unique_lock lk(s_->m);
  // The result is false when no completion was parked within Peer::kGuard.
  return s_->held_cv.wait_for(lk, Peer::kGuard, [this] { return s_->held != nullptr; });
}

// A parked completion is left alone here; only release() hands it on.
void StreamFaults::heal() {
  std::lock_guard lk(s_->m);
  s_->writes.reset();
  s_->pings.reset();
  s_->reads.reset();
  s_->hold = false;
  s_->keep_open = false;
}

bool StreamFaults::wait_streams_gone() {
  std::unique_lock lk(s_->m);
  // The result is true once every wrapped stream has been destroyed, false after Peer::kGuard.
  return s_->gone_cv.wait_for(lk, Peer::kGuard, [this] { return s_->live == 0; });
}

void StreamFaults::release() {
  std::lock_guard lk(s_->m);
  if (!s_->held) return;
  // The exchange empties the slot, so a second release does nothing.
  asio::post(*s_->held_on, std::exchange(s_->held, nullptr));
}

// The server frames are unmasked and built from the given Frames, each a run of f.size bytes of
// 'b' or 't'. A frame with fin false leaves its message open for the next frame.
std::string server_bytes(const std::vector<Frame>& frames) {
  asio::io_context ioc;
  beast::test::stream sink(ioc);
  TestWs server(ioc);
  server.next_layer().connect(sink);
  open_server_end(server);
  sink.clear();  // the handshake's answer
  server.auto_fragment(false);  // each frame as large as asked
  for (const auto& f : frames) {
    server.binary(f.binary);
    server.write_some(f.fin, asio::buffer(std::string(f.size, f.binary ? 'b' : 't')));
  }
  return std::string(sink.str());
}

struct RawServer::State {
  asio::io_context ioc;
  TestWs ws{ioc};
};

RawServer::RawServer() : s_(std::make_unique<State>()) {}
RawServer::~RawServer() = default;

// Unlike Peer's opener, no failure count is used. A failed handshake becomes an Io WsError
// carrying the error's message.
orvik::transport::StreamOpener RawServer::opener() {
  return [this](asio::io_context& ioc) -> orvik::Result<std::unique_ptr<orvik::transport::WsStream>> {
    auto client = std::make_unique<orvik::transport::BeastWsStream<beast::test::stream>>(nullptr, ioc);
    client->ws().next_layer().connect(s_->ws.next_layer());
    // The blocking accept runs on its own thread for the same reason as in Peer's opener.
    std::thread accept([this] { s_->ws.accept(); });
    beast::error_code ec;
    client->ws().handshake("localhost", "/", ec);
    accept.join();
    if (ec) return orvik::transport::WsError(orvik::transport::WsError::Kind::Io, ec.message());
    return std::unique_ptr<orvik::transport::WsStream>(std::move(client));
  };
}

// The bytes go straight to the client with no framing and in a blocking write, so a test can send
// partial or malformed frames.
void RawServer::write(std::string_view bytes) { asio::write(s_->ws.next_layer(), asio::buffer(bytes)); }

}  // namespace scripted
