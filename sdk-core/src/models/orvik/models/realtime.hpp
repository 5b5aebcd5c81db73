#pragma once
// The market-data key exchange: the token reply of the trading server, the
// request to the market-data service and its reply. Token and key are
// credentials: declared secret, they never show in a log line.
#include <string>

#include "orvik/models/record.hpp"

namespace orvik::models {

struct RealtimeTokenAuth {
  std::string auth;
};

template <>
struct Record<RealtimeTokenAuth> {
  using R = RealtimeTokenAuth;
  static constexpr std::string_view name = "RealtimeTokenAuth";
  static constexpr bool object_only = true;
  static constexpr auto fields = std::make_tuple(secret_field<Text>("auth", "token", &R::auth));
};

// The reply to "Ath3rdAUTHN": the token at "/XPSAUTHN/auth".
struct RealtimeTokenReply {
  RealtimeTokenAuth xpsauthn;
};

template <>
struct Record<RealtimeTokenReply> {
  using R = RealtimeTokenReply;
  static constexpr std::string_view name = "RealtimeTokenReply";
  static constexpr bool object_only = true;
  static constexpr auto fields = std::make_tuple(field<Nested<RealtimeTokenAuth>>("XPSAUTHN", &R::xpsauthn));
};

// The body posted to the market-data service: the token alone.
struct ApiKeyRequest {
  std::string payload;
};

template <>
struct Record<ApiKeyRequest> {
  using R = ApiKeyRequest;
  static constexpr std::string_view name = "ApiKeyRequest";
  static constexpr bool object_only = true;
  static constexpr auto fields = std::make_tuple(secret_field<Text>("payload", &R::payload));
};

struct ApiKeyReply {
  std::string api_key;
};

template <>
struct Record<ApiKeyReply> {
  using R = ApiKeyReply;
  static constexpr std::string_view name = "ApiKeyReply";
  static constexpr bool object_only = true;
  static constexpr auto fields = std::make_tuple(secret_field<Text>("apiKey", "api_key", &R::api_key));
};

}  // namespace orvik::models
