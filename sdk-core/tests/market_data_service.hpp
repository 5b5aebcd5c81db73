#pragma once
#include <string>

#include "python_peer.hpp"

// The tests' market-data service (tests/market_data.py) over HTTPS, with an
// authority of its own; `scripted`, one Python statement on `service`, sets
// its answers.
class MarketDataService {
 public:
  explicit MarketDataService(const std::string& scripted = "None")
      : peer_({"-c", R"(
import http.server, json, sys, tempfile
from market_data import API_KEY_PATH, MarketDataServer
from trading_server.certs import write_pki
# A reply in two writes waits out the client's delayed ack: 40 ms a step.
http.server.BaseHTTPRequestHandler.disable_nagle_algorithm = True
# A client that memory left halfway is no news here.
http.server.ThreadingHTTPServer.handle_error = lambda *args: None
with tempfile.TemporaryDirectory() as d:
    pki = write_pki(d)
    with MarketDataServer(pki.server_cert_file, pki.server_key_file) as service:
        )" + scripted + R"(
        print(json.dumps({"url": service.url(), "ca_file": pki.ca_file}), flush=True)
        sys.stdin.read()
)"},
              "the market-data service"),
        url_(peer_.ready().at("url").get<std::string>()),
        ca_file_(peer_.ready().at("ca_file").get<std::string>()) {}

  const std::string& url() const { return url_; }
  const std::string& ca_file() const { return ca_file_; }

 private:
  PythonPeer peer_;
  std::string url_;
  std::string ca_file_;
};

// Whether an exchange's error is libcurl's check of the service's common
// name. The service's certificate names its host among its alternative
// names, and libcurl checks the common name only where it read none of
// them: where memory kept it from reading them, which is memory, never the
// service's doing.
inline bool common_name_checked(const std::string& error) {
  return error.find("SSL: certificate subject name '") != std::string::npos ||
         error.find("SSL: unable to obtain common name") != std::string::npos;
}
