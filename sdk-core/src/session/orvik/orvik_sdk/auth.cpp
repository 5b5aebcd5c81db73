// Certificate login.
#include <chrono>

#include "cert/cert.hpp"
#include "orvik/models/auth.hpp"
#include "orvik/base/error.hpp"
#include "orvik/orvik_sdk/readers.hpp"
#include "orvik/orvik_sdk/sdk.hpp"
#include "orvik/base/settings.hpp"

namespace orvik {
namespace {
constexpr std::string_view kTarget = "sdk_core::orvik::orvik_sdk::auth";
}

Result<std::vector<models::Account>> Sdk::login(std::string personal_id, std::string password, std::string cert_path,
                                                std::string cert_pass) {
  if (log::enabled(log::Level::Info)) log::info("client", "[login] personal_id={}", personal_id);
  if (auto turn = logins_.take(); !turn) return turn.error();
  const LoginTurnHeld held(logins_);
  auto loaded = cert::load_certificate(std::move(cert_path), std::move(cert_pass));
  if (!loaded) return loaded.error();
  // This login's own: another login of the session cannot change it.
  const std::shared_ptr<const cert::CertKeyPair> pair = loaded.value();

  auto first = login_call(models::AuthenticatePhase1::make(personal_id, std::move(password), version_));
  if (!first) return first.error();

  auto response = read_within_memory([&] { return readers::login(std::move(first.value())); });
  if (!response) return response.error();
  pass_notice(response->xpsauthn, kTarget);
  log::info("client", "this account require 2fa");

  if (pair->expired_at(std::chrono::system_clock::now())) return CertError::expired(pair->not_after_text());
  if (!cert::subject_matches_id(*pair, personal_id)) return CertError::subject_not_match();

  auto signature = cert::sign_base64(*pair, personal_id);
  if (!signature) return signature.error();
  auto second = call(models::AuthenticatePhase2::make(personal_id, personal_id, std::move(signature.value()),
                                                      cert::serial_decimal(*pair)));
  if (!second) return login_call_error(second.error());

  // Taken on whole once the server has let it in, asking for no memory once
  // begun: a login that fails before leaves the session as it was. Only a
  // certificate that passed its checks and logged in may sign orders.
  std::string clerk(settings::kCertLoginClerk);
  connector_->set_signer(pair);
  logged_in_->store(true);
  if (auto kept = login_kept(); !kept) return kept.error();
  personal_id_ = std::move(personal_id);
  stock_common_.clerk = std::move(clerk);
  auto accounts_reply = read_within_memory([&] { return readers::login(std::move(second.value())); });
  if (!accounts_reply) return accounts_reply.error();
  if (!events_.send(EventCode::Kind::LoggedIn)) log::error(kTarget, "send ws connected info error");
  return read_within_memory([&] { return readers::cert_accounts(std::move(accounts_reply.value())); });
}

}  // namespace orvik
