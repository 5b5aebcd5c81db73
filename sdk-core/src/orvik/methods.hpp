#pragma once
// An outgoing call: the header object, the body, their frame, and the
// signature members of order requests.
#include <string>
#include <string_view>

#include "orvik/json.hpp"

namespace orvik {

namespace cert {
class CertKeyPair;
}

struct MethodCall {
  std::string request_id;
  json::Value params;      // the body object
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

// Adds "_sigs" (certificate serial), "_sigf" and "_sign" to a body object.
void sign_request(const cert::CertKeyPair& signer, json::Value& body);

}  // namespace orvik
