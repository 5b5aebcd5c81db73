// One round trip over the transport: connect, send a frame, print the reply.
#include <chrono>
#include <cstdio>
#include <string>

#include "transport/websocket_connection.hpp"

using namespace orvik;

int main(int argc, char** argv) {
  if (argc != 3) {
    std::fprintf(stderr, "usage: %s URL TEXT\n", argv[0]);
    return 2;
  }
  // The sender goes to the connection, which puts what arrives on it; `rx` stays here to read the
  // replies.
  auto [tx, rx] = util::channel<transport::TransportMessage>();
  auto conn = transport::WebSocketConnection::create(argv[1], std::nullopt, std::move(tx));
  if (!conn) {
    std::fprintf(stderr, "connect failed: %s\n", conn.error().display().c_str());
    return 1;
  }
  auto& c = *conn.value();
  // Timing starts before the send, so the printed round trip includes sending as well as the wait
  // for the reply.
  const auto start = std::chrono::steady_clock::now();
  if (auto sent = c.send_text(argv[2]); !sent) {
    std::fprintf(stderr, "send failed: %s\n", sent.error().display().c_str());
    return 1;
  }
  for (;;) {
    // Each wait is bounded at ten seconds on its own, so non-text messages that keep arriving in
    // time keep the loop going; any failed wait ends the run with status 1.
    auto msg = rx.recv_for(std::chrono::seconds(10));
    if (!msg.ok()) {
      std::fprintf(stderr, "no reply\n");
      return 1;
    }
    if (msg.value->kind != transport::TransportMessage::Kind::Text) continue;
    const auto us =
        std::chrono::duration_cast<std::chrono::microseconds>(std::chrono::steady_clock::now() - start).count();
    std::printf("sent:     %s\nreceived: %s\nround trip: %lld us\n", argv[2], msg.value->text.c_str(),
                static_cast<long long>(us));
    break;
  }
  c.shutdown();
  return 0;
}
