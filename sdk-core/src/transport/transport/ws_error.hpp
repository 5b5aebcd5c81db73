#pragma once
// Errors of the WebSocket client: the display texts are user-visible.
#include <string>

#include "util/error.hpp"

namespace orvik::transport {

class WsError final : public ErrorBase {
 public:
  enum class Kind {
    Http,          // handshake answered with a status other than 101
    HttpFormat,    // a URL or Location that is not a valid URI
    Url,
    Io,
    Tls,
    Utf8,
    Protocol,
    AlreadyClosed,  // the connection has ended
  };

  WsError(Kind kind, std::string detail, int status = 0) : kind_(kind), detail_(std::move(detail)), status_(status) {}

  Kind kind() const { return kind_; }
  const std::string& detail() const { return detail_; }
  // The HTTP status of a `Kind::Http` error.
  int status() const { return status_; }

  std::string display() const override;
  std::string debug() const override;

 private:
  Kind kind_;
  std::string detail_;
  int status_;
};

}  // namespace orvik::transport
