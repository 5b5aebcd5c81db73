/*
 * Request records for the login calls: a password phase, a signed phase with serial, a DMA
 * password login and an encrypt request. Each struct sets its fixed members by default, and a
 * static `make` fills only what the caller supplies. Each `Record` specialisation maps members to
 * wire keys: the first name is the wire key, a second one the member's other name. `secret_field`
 * marks the password and signature members, which the connector's received-text mask lists, so log
 * lines show "***" for them. Three of the four records set `object_only`; `AuthEncrypt` does not.
 */
#pragma once
// The login-side requests: whole bodies of their own, never wrapped in a Command.
#include <string>
#include <string_view>

#include "orvik/models/record.hpp"
#include "orvik/base/settings.hpp"

namespace orvik::models {

// "Tazel_Py_API," followed by the SDK version.
inline std::string client_version_text(std::string_view sdk_version) {
  // No space after the comma; an empty version still leaves the trailing comma.
  return "Tazel_Py_API," + std::string(sdk_version);
}

// `domn`, `mode`, `auca` and `auno` all stay 0 unless set after `make`.
struct AuthenticatePhase1 {
  std::int32_t domn = 0;
  std::int32_t mode = 0;
  std::int32_t auca = 0;
  std::string personal_id;
  std::int32_t auno = 0;
  std::string password;
  std::string version;
  // Phase 1 and phase 2 both default to the certificate-login clerk.
  std::string clerk = std::string(settings::kCertLoginClerk);
  std::int32_t is_json = 1;

  // Only the id, password and version text are filled; everything else keeps its default.
  static AuthenticatePhase1 make(std::string personal_id, std::string password, std::string_view sdk_version) {
    AuthenticatePhase1 r;
    r.personal_id = std::move(personal_id);
    r.password = std::move(password);
    r.version = client_version_text(sdk_version);
    return r;
  }
};

template <>
struct Record<AuthenticatePhase1> {
  using R = AuthenticatePhase1;
  static constexpr std::string_view name = "AuthenticatePhase1";
  static constexpr bool object_only = true;
  // The password goes out under "auin" and is the only secret member here.
  static constexpr auto fields = std::make_tuple(
      field<I32>("domn", &R::domn), field<I32>("mode", &R::mode), field<I32>("auca", &R::auca),
      field<Text>("ptid", "personal_id", &R::personal_id), field<I32>("auno", &R::auno),
      secret_field<Text>("auin", "password", &R::password), field<Text>("_clid", "version", &R::version),
      field<Text>("clerk", &R::clerk), field<I32>("_json", "is_json", &R::is_json));
};

// Unlike phase 1, `auca` defaults to 100.
struct AuthenticatePhase2 {
  std::int32_t domn = 0;
  std::int32_t mode = 0;
  std::int32_t auca = 100;
  std::string personal_id;
  std::int32_t auno = 0;
  std::string plaintext;
  std::string signature;
  std::string clerk = std::string(settings::kCertLoginClerk);
  std::string serial;
  std::int32_t is_json = 1;

  // Takes ownership of all four texts; the numbers keep their defaults.
  static AuthenticatePhase2 make(std::string personal_id, std::string plaintext, std::string signature,
                                 std::string serial) {
    AuthenticatePhase2 r;
    r.personal_id = std::move(personal_id);
    r.plaintext = std::move(plaintext);
    r.signature = std::move(signature);
    r.serial = std::move(serial);
    return r;
  }
};

template <>
struct Record<AuthenticatePhase2> {
  using R = AuthenticatePhase2;
  static constexpr std::string_view name = "AuthenticatePhase2";
  static constexpr bool object_only = true;
  // The plaintext goes out under "auin", the key phase 1 uses for its password, but here only the
  // signature under "auth" is declared secret.
  static constexpr auto fields = std::make_tuple(
      field<I32>("domn", &R::domn), field<I32>("mode", &R::mode), field<I32>("auca", &R::auca),
      field<Text>("ptid", "personal_id", &R::personal_id), field<I32>("auno", &R::auno),
      field<Text>("auin", "plaintext", &R::plaintext), secret_field<Text>("auth", "signature", &R::signature),
      field<Text>("clerk", &R::clerk), field<Text>("ause", "serial", &R::serial),
      field<I32>("_json", "is_json", &R::is_json));
};

// Has no `domn`, `mode` or `auca`, and takes the DMA clerk rather than the certificate one.
struct DMAAuthenticate {
  std::string personal_id;
  std::int32_t auno = 0;
  std::string auin;
  std::string clerk = std::string(settings::kDmaLoginClerk);
  std::string version;
  std::int32_t is_json = 1;

  // The password lands in `auin` directly; the version text is built as for phase 1.
  static DMAAuthenticate make(std::string personal_id, std::string password, std::string_view sdk_version) {
    DMAAuthenticate r;
    r.personal_id = std::move(personal_id);
    r.auin = std::move(password);
    r.version = client_version_text(sdk_version);
    return r;
  }
};

template <>
struct Record<DMAAuthenticate> {
  using R = DMAAuthenticate;
  static constexpr std::string_view name = "DMAAuthenticate";
  static constexpr bool object_only = true;
  // `auin` has no second name, so the member and wire key share it.
  static constexpr auto fields = std::make_tuple(
      field<Text>("ptid", "personal_id", &R::personal_id), field<I32>("auno", &R::auno),
      secret_field<Text>("auin", &R::auin), field<Text>("clerk", &R::clerk),
      field<Text>("_clid", "version", &R::version),
      field<I32>("_json", "is_json", &R::is_json));
};

// Every member has a default, so it needs no `make`.
struct AuthEncrypt {
  std::string code = "YNHCN";
  std::int32_t is_json = 1;
};

template <>
struct Record<AuthEncrypt> {
  using R = AuthEncrypt;
  static constexpr std::string_view name = "AuthEncrypt";
  // No member is secret, so its sent frame is logged as it is.
  static constexpr auto fields =
      std::make_tuple(field<Text>("auau", "code", &R::code), field<I32>("_json", "is_json", &R::is_json));
};

}  // namespace orvik::models
