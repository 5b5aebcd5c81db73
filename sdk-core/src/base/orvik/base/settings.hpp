#pragma once
// Fixed settings of the trading service, kept in one place.
#include <string_view>

namespace orvik::settings {

// Clerk codes the service assigns to this client: one for certificate
// logins, one for direct market access (they differ in the last digit).
inline constexpr std::string_view kCertLoginClerk = "36860";
inline constexpr std::string_view kDmaLoginClerk = "36861";

// Where CoreSDK connects when no URL is given.
inline constexpr std::string_view kDefaultServerUrl = "wss://trade.orvik.example/TASP/XCPXWS";

// The market-data service that exchanges a session token for an API key:
// its base URL, unless the environment variable ORVIK_MARKET_DATA_URL names
// another, and the path appended to it.
inline constexpr std::string_view kDefaultMarketDataUrl = "https://marketdata.orvik.example";
inline constexpr std::string_view kMarketDataUrlVariable = "ORVIK_MARKET_DATA_URL";
inline constexpr std::string_view kApiKeyPath = "/marketdata/v1.0/orvik/auth/api-keys";
// The whole exchange with the market-data service, connect to last byte;
// ORVIK_MARKET_DATA_TIMEOUT_MS may shorten it (the tests do).
inline constexpr int kMarketDataTimeoutMs = 30'000;
inline constexpr std::string_view kMarketDataTimeoutVariable = "ORVIK_MARKET_DATA_TIMEOUT_MS";

// The library version the logins announce.
inline constexpr std::string_view kSdkVersion = ORVIK_SDK_VERSION;

}  // namespace orvik::settings
