#pragma once
// An outgoing call: the header object, the body, their frame, and the
// signature members of order requests.
#include <string>
#include <string_view>

#include "orvik/base/json.hpp"
#include "orvik/models/record.hpp"
#include "util/error.hpp"

namespace orvik {

namespace cert {
class CertKeyPair;
}

struct MethodCall {
  std::string request_id;
  json::Tree params;       // the body object
  std::string_view opr;    // "_oprn"
  std::string_view intf;   // "_intf", left out when empty
  bool sign = false;
};

std::string build_request_header(const MethodCall& call);

// The header text immediately followed by the body's compact text.
std::string frame_text(std::string_view header, const json::Value& body);

// What a signature covers: the keys in byte order joined with ",", and their
// values (strings as they are, anything else as compact JSON) joined likewise.
struct SignedFields {
  std::string field_list;
  std::string signed_text;
};
SignedFields signed_fields(const json::Value& body);

// The members a signature adds to an order body. All three stay out of the
// logs, the signature above all: anyone holding it could replay the order.
struct RequestSignature {
  std::string serial;
  std::string field_list;
  std::string signature;
};

// Adds "_sigs" (certificate serial), "_sigf" and "_sign" to a body object
// that lives in a json::Tree; a failed signature leaves the body unchanged
// and gives the signer's error.
Result<void> sign_request(const cert::CertKeyPair& signer, json::Value& body);

}  // namespace orvik

namespace orvik::models {

template <>
struct Record<RequestSignature> {
  using R = RequestSignature;
  static constexpr std::string_view name = "RequestSignature";
  static constexpr bool object_only = true;
  static constexpr auto fields = std::make_tuple(secret_field<Text>("_sigs", "serial", &R::serial),
                                                 secret_field<Text>("_sigf", "field_list", &R::field_list),
                                                 secret_field<Text>("_sign", "signature", &R::signature));
};

}  // namespace orvik::models
