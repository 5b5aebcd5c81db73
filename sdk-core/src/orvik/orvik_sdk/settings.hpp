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

// The library version the logins announce.
inline constexpr std::string_view kSdkVersion = ORVIK_SDK_VERSION;

}  // namespace orvik::settings
