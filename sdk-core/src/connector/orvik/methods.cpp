/*
 * Builds the text of an outgoing call: a compact JSON header from the call's opr, request id and
 * optional intf, then the body's compact text. For signed calls, the body's members are joined
 * into the signed text, signed, and the serial, field list and signature are written back into the
 * body.
 */
#include "orvik/methods.hpp"

#include "cert/cert.hpp"

namespace orvik {

std::string build_request_header(const MethodCall& call) {
  json::Tree header(json::Value::object());
  (*header)["_oprn"] = call.opr;
  (*header)["_requestID"] = call.request_id;
  if (!call.intf.empty()) (*header)["_intf"] = call.intf;
  return json::compact(*header);
}

std::string frame_text(std::string_view header, const json::Value& body) {
  std::string frame(header);
  frame += json::compact(body);
  return frame;
}

SignedFields signed_fields(const json::Value& body) {
  SignedFields out;
  bool first = true;
  // Example: body {"a":"x","b":1} gives field_list "a,b" and signed_text "x,1".
  for (auto it = body.begin(); it != body.end(); ++it) {
    if (!first) {
      out.field_list += ',';
      out.signed_text += ',';
    }
    first = false;
    out.field_list += it.key();
    if (it.value().is_string()) {
      out.signed_text += it.value().get_ref<const std::string&>();
    } else {
      out.signed_text += json::compact(it.value());
    }
  }
  return out;
}

Result<void> sign_request(const cert::CertKeyPair& signer, json::Value& body) {
  SignedFields f = signed_fields(body);
  auto signature = cert::sign_base64(signer, f.signed_text);
  // Returning before write_record leaves the body unchanged on failure.
  if (!signature) return signature.error();
  const RequestSignature added{cert::serial_decimal(signer), std::move(f.field_list), std::move(signature.value())};
  // The signature members are added after signing, so the signature does not cover them.
  models::write_record(added, body);
  return {};
}

}  // namespace orvik
