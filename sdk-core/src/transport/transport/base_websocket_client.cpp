#include "transport/base_websocket_client.hpp"

#include <netdb.h>
#include <sys/socket.h>

#include <chrono>
#include <iterator>
#include <memory>
#include <new>
#include <sstream>

#include <boost/asio/ssl/error.hpp>
#include <boost/beast/core/error.hpp>
#include <boost/beast/core/tcp_stream.hpp>
#include <boost/beast/http/error.hpp>
#include <boost/beast/http/status.hpp>
#include <boost/beast/websocket/error.hpp>
#include <boost/url/parse.hpp>
#include <boost/url/url.hpp>

#include "transport/tls_failure.hpp"
#include "transport/url_host.hpp"
#include "transport/ws_open.hpp"
#include "util/log.hpp"
#include "util/openssl_memory.hpp"

namespace orvik::transport {

namespace asio = boost::asio;
namespace beast = boost::beast;
namespace http = beast::http;
namespace ssl = asio::ssl;
namespace websocket = beast::websocket;
using tcp = asio::ip::tcp;

namespace {

constexpr std::string_view kTarget = "sdk_core::transport::base_websocket_client";
constexpr auto kConnectTimeout = std::chrono::seconds(10);

std::string status_text(unsigned status) {
  auto reason = http::obsolete_reason(static_cast<http::status>(status));
  if (reason == "<unknown-status>") return fmt::format("{} <unknown status code>", status);
  return fmt::format("{} {}", status, std::string_view(reason.data(), reason.size()));
}

bool visible_ascii(std::string_view s) {
  for (unsigned char c : s) {
    if (c != '\t' && (c < 0x20 || c > 0x7e)) return false;
  }
  return true;
}

// A URL that could not be read, as the connect fails with it.
WsError unread(const Error& error) {
  if (const auto* url = error.as<WsError>()) return *url;
  return WsError(WsError::Kind::Url, error.display());
}

bool is_scheme(const boost::urls::url_view& uri, boost::urls::scheme scheme) {
  // The scheme's letters may come in either case.
  return uri.has_scheme() && uri.scheme_id() == scheme;
}

}  // namespace

namespace detail {

// Sends exactly the handshake headers of the protocol, in a fixed order.
void shape_request(websocket::request_type& req) {
  req.erase(http::field::user_agent);
  const std::string host(req[http::field::host]);
  const std::string key(req[http::field::sec_websocket_key]);
  req.erase(http::field::host);
  req.erase(http::field::connection);
  req.erase(http::field::upgrade);
  req.erase(http::field::sec_websocket_version);
  req.erase(http::field::sec_websocket_key);
  req.set(http::field::host, host);
  req.set(http::field::connection, "Upgrade");
  req.set(http::field::upgrade, "websocket");
  req.set(http::field::sec_websocket_version, "13");
  req.set(http::field::sec_websocket_key, key);
}

unsigned long openssl_error_of(const error_code& ec) noexcept {
  return ec.category() == asio::error::get_ssl_category() ? static_cast<unsigned int>(ec.value()) : 0;
}

bool failed_for_memory(const error_code& ec) noexcept {
  const util::OpensslErrors queued(openssl_error_of(ec));
  return ran_out_of_memory({queued});
}

WsError handshake_error(const error_code& ec, const websocket::response_type& res) {
  if (ec == websocket::error::upgrade_declined) {
    return WsError(WsError::Kind::Http, status_text(res.result_int()), static_cast<int>(res.result_int()));
  }
  if (ec == beast::error::timeout) return WsError(WsError::Kind::Io, "timed out during the opening handshake");
  return ws_error_from(ec);
}

}  // namespace detail

namespace {

using detail::Attempt;

// One connect, following redirects: each attempt resolves the host, tries its
// addresses in turn, then opens the WebSocket over the connected stream. A
// chain of completion handlers on the connect's io_context, each holding a
// share of this.
class Connect : public std::enable_shared_from_this<Connect> {
 public:
  Connect(asio::io_context& ioc, const WsConfig& config, std::uint8_t limit)
      : ioc_(ioc), resolver_(ioc), config_(config), limit_(limit) {}

  void start(std::string_view url_text) {
    auto parsed = boost::urls::parse_uri(url_text);
    if (!parsed) return finish(WsError(WsError::Kind::HttpFormat, parsed.error().message()));
    // Read as written, the one reading of its host and port; written out,
    // "127%2e1" would read as an address.
    auto read = read_url(url_text);
    if (!read) return finish(unread(read.error()));
    shown_ = read->shown;
    first_shown = shown_;
    begin_attempt(std::move(*read));
  }

  std::string first_shown;  // the user's URL as log lines show it
  bool finished = false;
  std::optional<WsError> error;
  std::unique_ptr<WsStream> stream;

 private:
  void finish(std::optional<WsError> failed, std::unique_ptr<WsStream> opened = nullptr) {
    error = std::move(failed);
    stream = std::move(opened);
    finished = true;
  }

  // Before any lookup, for the user's URL and every redirect alike: the
  // host looked up, at its port, is the one the certificate must name.
  void begin_attempt(UrlReading url) {
    url_ = std::move(url);
    tls_ = url_.scheme == "wss";
    if (!tls_ && url_.scheme != "ws") return finish(WsError(WsError::Kind::Url, "URL scheme not supported"));
    const std::string port = std::to_string(url_.port);
    // As libcurl answers it, with no lookup: loopback, IPv4 first.
    if (loopback_name(url_.host)) {
      const tcp::endpoint loopback[] = {{asio::ip::address_v4::loopback(), url_.port},
                                        {asio::ip::address_v6::loopback(), url_.port}};
      return resolved({}, tcp::resolver::results_type::create(std::begin(loopback), std::end(loopback),
                                                              url_.host.host, port));
    }
    // On this thread: Asio's resolver would run it on a thread of its own,
    // which could not make sure of its thread-local storage first. Its stop
    // could not end the lookup either.
    error_code ec;
    auto found = resolver_.resolve(url_.host.host, port, ec);
    resolved(ec, std::move(found));
  }

  void resolved(error_code ec, tcp::resolver::results_type found) {
    if (ec == asio::error::no_memory) throw std::bad_alloc();
    if (ec) return finish(WsError(WsError::Kind::Io, ec.message()));
    addresses_ = std::move(found);
    tcp_.emplace(ioc_);
    try_address(addresses_.begin());
  }

  void try_address(tcp::resolver::results_type::const_iterator at) {
    if (at == addresses_.end()) {
      // The caller may log or show it: no user name or password in it either.
      return finish(WsError(WsError::Kind::Url, "Unable to connect to " + shown_));
    }
    std::ostringstream where;
    where << at->endpoint();
    log::debug(kTarget, "Trying to contact {} at {}...", shown_, where.str());
    tcp_->expires_after(kConnectTimeout);
    tcp_->async_connect(at->endpoint(), [self = shared_from_this(), at](error_code ec) {
      if (ec) {
        self->tcp_->close();
        return self->try_address(std::next(at));
      }
      self->connected();
    });
  }

  void connected() {
    error_code ec;
    tcp_->socket().set_option(tcp::no_delay(true), ec);
    if (ec) return finish(WsError(WsError::Kind::Io, ec.message()));
    // The Host of the attempt's own URL: a redirect to another host must not
    // carry the first host's name.
    const std::string host_value = url_.host_header();
    attempt_ = std::make_shared<Attempt>();
    detail::Opened done = [self = shared_from_this()] { self->opened(); };
    beast::tcp_stream connected_stream = std::move(*tcp_);
    tcp_.reset();
    if (tls_) {
      detail::open_tls(attempt_, std::move(connected_stream), url_.host, host_value, url_.target, config_,
                       std::move(done));
    } else {
      detail::open_plain(attempt_, std::move(connected_stream), host_value, url_.target, config_, std::move(done));
    }
  }

  void opened() {
    const std::shared_ptr<Attempt> result = std::move(attempt_);
    if (!result->error) return finish(std::nullopt, std::move(result->stream));
    const WsError& err = *result->error;
    const int status = err.status();
    if (err.kind() != WsError::Kind::Http || status < 300 || status > 399 || attempts_ >= limit_) return finish(err);
    auto location = result->response.find(http::field::location);
    if (location == result->response.end()) {
      log::warn(kTarget, "No `Location` found in redirect");
      return finish(err);
    }
    std::string_view value(location->value().data(), location->value().size());
    if (!visible_ascii(value)) return finish(WsError(WsError::Kind::Utf8, ""));
    auto next = boost::urls::parse_uri_reference(value);
    if (!next) return finish(WsError(WsError::Kind::HttpFormat, next.error().message()));
    // Leaving TLS would send the login that follows in clear.
    if (tls_ && !is_scheme(*next, boost::urls::scheme::wss)) {
      return finish(WsError(WsError::Kind::Url, "URL scheme not supported"));
    }
    ++attempts_;
    // A relative Location names no scheme.
    if (!is_scheme(*next, boost::urls::scheme::wss) && !is_scheme(*next, boost::urls::scheme::ws)) {
      log::debug(kTarget, "Redirecting to {}", shown_unread(value));
      return finish(WsError(WsError::Kind::Url, "URL scheme not supported"));
    }
    // As libcurl follows a Location, so that both TLS clients read one alike;
    // shown as read.
    auto read = read_location(url_, value);
    shown_ = read ? read->shown : shown_unread(value);
    log::debug(kTarget, "Redirecting to {}", shown_);
    if (!read) return finish(unread(read.error()));
    begin_attempt(std::move(*read));
  }

  asio::io_context& ioc_;
  tcp::resolver resolver_;
  const WsConfig config_;
  const std::uint8_t limit_;
  unsigned attempts_ = 0;  // redirects followed
  UrlReading url_;
  bool tls_ = false;
  std::string shown_;  // the attempt's URL as log lines show it
  tcp::resolver::results_type addresses_;
  std::optional<beast::tcp_stream> tcp_;
  std::shared_ptr<Attempt> attempt_;
};

}  // namespace

std::string WsError::display() const {
  switch (kind_) {
    case Kind::Http: return "HTTP error: " + detail_;
    case Kind::HttpFormat: return "HTTP format error: " + detail_;
    case Kind::Url: return "URL error: " + detail_;
    case Kind::Io: return "IO error: " + detail_;
    case Kind::Tls: return "TLS error: " + detail_;
    case Kind::Utf8: return "UTF-8 encoding error";
    case Kind::Protocol: return "WebSocket protocol error: " + detail_;
    case Kind::AlreadyClosed: return "Trying to work with closed connection";
  }
  return detail_;
}

std::string WsError::debug() const {
  static constexpr const char* names[] = {"Http", "HttpFormat", "Url", "Io", "Tls", "Utf8", "Protocol", "AlreadyClosed"};
  return fmt::format("{}({:?})", names[static_cast<int>(kind_)], detail_);
}

WsError ws_error_from(const error_code& ec) {
  const auto& cat = ec.category();
  if (cat == asio::error::get_ssl_category() || cat == ssl::error::get_stream_category()) {
    return WsError(WsError::Kind::Tls, ec.message());
  }
  if (ec == websocket::error::closed) return WsError(WsError::Kind::AlreadyClosed, ec.message());
  if (cat == error_code(websocket::error::closed).category() ||
      cat == error_code(beast::http::error::end_of_stream).category()) {
    return WsError(WsError::Kind::Protocol, ec.message());
  }
  if (ec == beast::error::timeout) return WsError(WsError::Kind::Io, "timed out");
  return WsError(WsError::Kind::Io, ec.message());
}

Result<std::unique_ptr<WsStream>> websocket_client_connect(asio::io_context& ioc, std::string_view url,
                                                           const WsConfig& config, std::uint8_t redirect_limit,
                                                           std::string* shown) {
  auto connect = std::make_shared<Connect>(ioc, config, redirect_limit);
  // Memory that runs out goes on as std::bad_alloc, what is under way left
  // with `ioc`; any other failure of the way ends the connect with its text.
  try {
    connect->start(url);
    ioc.run();
  } catch (const std::bad_alloc&) {
    throw;
  } catch (const std::exception& e) {
    return WsError(WsError::Kind::Io, e.what());
  }
  ioc.restart();
  // Stopped from another thread before the connect was over.
  if (!connect->finished) return WsError(WsError::Kind::Io, "the connect was stopped");
  if (connect->error) return *connect->error;
  if (shown != nullptr) *shown = std::move(connect->first_shown);
  return std::move(connect->stream);
}

}  // namespace orvik::transport
