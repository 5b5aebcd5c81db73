#include "transport/base_websocket_client.hpp"

#include <chrono>
#include <sstream>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/redirect_error.hpp>
#include <boost/asio/ssl/error.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/beast/core/error.hpp>
#include <boost/beast/core/tcp_stream.hpp>
#include <boost/beast/http/error.hpp>
#include <boost/beast/http/status.hpp>
#include <boost/beast/websocket/error.hpp>
#include <boost/url/parse.hpp>
#include <boost/url/url.hpp>

#include "transport/ws_open.hpp"
#include "util/log.hpp"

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

asio::awaitable<Attempt> run_attempt(const boost::urls::url& uri, const WsConfig& config) {
  Attempt out;
  const bool tls = is_scheme(uri, boost::urls::scheme::wss);
  if (!tls && !is_scheme(uri, boost::urls::scheme::ws)) {
    out.error = WsError(WsError::Kind::Url, "URL scheme not supported");
    co_return out;
  }
  if (!uri.has_authority() || uri.host_address().empty()) {
    out.error = WsError(WsError::Kind::Url, "No host name in the URL");
    co_return out;
  }
  const std::string host = uri.host_address();
  const std::string port = uri.port().empty() ? (tls ? "443" : "80") : std::string(uri.port());
  const std::string shown = without_user_info(uri);

  auto executor = co_await asio::this_coro::executor;
  error_code ec;
  tcp::resolver resolver(executor);
  auto addresses = co_await resolver.async_resolve(host, port, asio::redirect_error(asio::use_awaitable, ec));
  if (ec) {
    out.error = WsError(WsError::Kind::Io, ec.message());
    co_return out;
  }

  beast::tcp_stream tcp_stream(executor);
  bool connected = false;
  for (const auto& entry : addresses) {
    std::ostringstream where;
    where << entry.endpoint();
    log::debug(kTarget, "Trying to contact {} at {}...", shown, where.str());
    tcp_stream.expires_after(kConnectTimeout);
    co_await tcp_stream.async_connect(entry.endpoint(), asio::redirect_error(asio::use_awaitable, ec));
    if (!ec) {
      connected = true;
      break;
    }
    tcp_stream.close();
  }
  if (!connected) {
    // The caller may log or show it: no user name or password in it either.
    out.error = WsError(WsError::Kind::Url, "Unable to connect to " + shown);
    co_return out;
  }
  tcp_stream.socket().set_option(tcp::no_delay(true), ec);
  if (ec) {
    out.error = WsError(WsError::Kind::Io, ec.message());
    co_return out;
  }

  const std::string target = uri.encoded_target().empty() ? "/" : std::string(uri.encoded_target());
  // The Host of the attempt's own URI: a redirect to another host must not
  // carry the first host's name.
  const std::string host_value = host_header(uri);

  if (tls) {
    co_await detail::open_tls(out, std::move(tcp_stream), uri, host, host_value, target, config);
  } else {
    co_await detail::open_plain(out, std::move(tcp_stream), host_value, target, config);
  }
  co_return out;
}

struct Outcome {
  std::unique_ptr<WsStream> stream;
  std::optional<WsError> error;
};

asio::awaitable<Outcome> connect_with_redirects(std::string url_text, WsConfig config, std::uint8_t limit) {
  auto parsed = boost::urls::parse_uri(url_text);
  if (!parsed) co_return Outcome{nullptr, WsError(WsError::Kind::HttpFormat, parsed.error().message())};
  boost::urls::url uri = *parsed;
  written_out(uri);
  if (!uri.has_authority()) co_return Outcome{nullptr, WsError(WsError::Kind::Url, "No host name in the URL")};
  if (uri.encoded_host().empty()) co_return Outcome{nullptr, WsError(WsError::Kind::Url, "URL contains empty host name")};

  for (unsigned attempt = 0; attempt <= limit; ++attempt) {
    Attempt result = co_await run_attempt(uri, config);
    if (!result.error) co_return Outcome{std::move(result.stream), std::nullopt};
    const WsError& err = *result.error;
    const int status = err.status();
    if (err.kind() != WsError::Kind::Http || status < 300 || status > 399 || attempt >= limit) {
      co_return Outcome{nullptr, err};
    }
    auto location = result.response.find(http::field::location);
    if (location == result.response.end()) {
      log::warn(kTarget, "No `Location` found in redirect");
      co_return Outcome{nullptr, err};
    }
    std::string_view value(location->value().data(), location->value().size());
    if (!visible_ascii(value)) co_return Outcome{nullptr, WsError(WsError::Kind::Utf8, "")};
    auto next = boost::urls::parse_uri_reference(value);
    if (!next) co_return Outcome{nullptr, WsError(WsError::Kind::HttpFormat, next.error().message())};
    // Leaving TLS would send the login that follows in clear.
    if (is_scheme(uri, boost::urls::scheme::wss) && !is_scheme(*next, boost::urls::scheme::wss)) {
      co_return Outcome{nullptr, WsError(WsError::Kind::Url, "URL scheme not supported")};
    }
    uri = *next;
    log::debug(kTarget, "Redirecting to {}", without_user_info(uri));
  }
  co_return Outcome{nullptr, WsError(WsError::Kind::Url, "redirect limit reached")};  // not reached
}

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

std::string host_header(const boost::urls::url_view& uri) { return std::string(uri.encoded_host_and_port()); }

void written_out(boost::urls::url& uri) {
  uri.normalize_scheme();
  if (!uri.has_authority()) return;
  uri.normalize_authority();
  if (uri.has_port() && uri.port_number() == boost::urls::default_port(uri.scheme_id()) &&
      uri.port_number() != 0) {
    uri.remove_port();
  }
  if (uri.encoded_path().empty() && (is_scheme(uri, boost::urls::scheme::ws) || is_scheme(uri, boost::urls::scheme::wss))) {
    // Written out by hand: setting the path of a URL without one gives "/./".
    std::string text(uri.encoded_origin());
    text += '/';
    if (uri.has_query()) text += "?" + std::string(uri.encoded_query());
    if (uri.has_fragment()) text += "#" + std::string(uri.encoded_fragment());
    uri = *boost::urls::parse_uri(text);
  }
}

namespace {

// `text` less all up to the last '@' between the start of its authority
// (after "://" or a leading "//", else its start) and the first of `ends`
// after it: what any reader of URLs could take for a user and password.
std::string drop_user_part(std::string_view text, std::string_view ends) {
  const std::size_t scheme_end = text.find("://");
  const std::size_t start = scheme_end != std::string_view::npos ? scheme_end + 3 : text.starts_with("//") ? 2 : 0;
  const std::size_t at = text.substr(start, text.find_first_of(ends, start) - start).rfind('@');
  if (at == std::string_view::npos) return std::string(text);
  return std::string(text.substr(0, start)) + std::string(text.substr(start + at + 1));
}

}  // namespace

std::string without_user_info(boost::urls::url_view uri) {
  // Up to the last '@', not the first: "a:b@c@host" is read either way.
  return drop_user_part(uri.buffer(), "/?#");
}

std::string url_text(std::string_view url) {
  auto parsed = boost::urls::parse_uri(url);
  if (!parsed) return without_user_info(url);
  boost::urls::url uri = *parsed;
  written_out(uri);
  return without_user_info(uri);
}

std::string without_user_info(std::string_view url) {
  if (auto parsed = boost::urls::parse_uri(url); parsed && parsed->has_authority()) return without_user_info(*parsed);
  return drop_user_part(url, "?#");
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
                                                           const WsConfig& config, std::uint8_t redirect_limit) {
  std::optional<Outcome> outcome;
  asio::co_spawn(ioc, connect_with_redirects(std::string(url), config, redirect_limit),
                 [&outcome](std::exception_ptr failure, Outcome result) {
                   if (failure) {
                     try {
                       std::rethrow_exception(failure);
                     } catch (const std::exception& e) {
                       result.error = WsError(WsError::Kind::Io, e.what());
                     }
                   }
                   outcome.emplace(std::move(result));
                 });
  ioc.run();
  ioc.restart();
  // Stopped from another thread before the connect was over.
  if (!outcome) return WsError(WsError::Kind::Io, "the connect was stopped");
  if (outcome->error) return *outcome->error;
  return std::move(outcome->stream);
}

}  // namespace orvik::transport
