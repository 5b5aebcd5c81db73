/*
 * Declares four error types that share one shape: a Kind value plus a payload, created only
 * through named static factories, read through typed accessors and rendered through display() and
 * debug(). CertError and DmaError hold one string, which is empty for kinds without text.
 * OrderCheckError holds a variant of nothing, a price string or a quantity. SdkError holds a
 * variant of nothing, a string or one of the other three errors whole, so one SdkError can carry a
 * full nested error. Equality compares kind and payload together.
 */
#pragma once
// The session's errors. Their display texts are the messages the Python user
// sees, so they stay exactly as the service has always written them (typos
// included). CertError, DmaError and OrderCheckError also travel in the error
// box on their own.
#include <cstdint>
#include <optional>
#include <string>
#include <variant>

#include "util/error.hpp"

namespace orvik {

// Certificate failures. Only CertFileOpenFail and CertExpiredError carry text; the other kinds are
// created with an empty string.
class CertError final : public ErrorBase {
 public:
  enum class Kind {
    CertFileOpenFail,
    CertFileReadError,
    KeyError,
    PasswordError,
    PrivateKeyGenerateError,
    CertExpiredError,
    SubjectNotMatchError,
  };

  // `os_message` is the operating system's text for the failed open.
  static CertError file_open_fail(std::string os_message) { return {Kind::CertFileOpenFail, std::move(os_message)}; }
  // Kinds without text pass an empty string, which keeps text() empty and makes operator== compare
  // such errors by kind alone.
  static CertError file_read_error() { return {Kind::CertFileReadError, {}}; }
  static CertError key_error() { return {Kind::KeyError, {}}; }
  static CertError password_error() { return {Kind::PasswordError, {}}; }
  static CertError private_key_generate_error() { return {Kind::PrivateKeyGenerateError, {}}; }
  // `date` is kept for the debug form only; the display never shows it.
  static CertError expired(std::string date) { return {Kind::CertExpiredError, std::move(date)}; }
  static CertError subject_not_match() { return {Kind::SubjectNotMatchError, {}}; }

  Kind kind() const { return kind_; }
  // The OS message of CertFileOpenFail or the date of CertExpiredError; empty otherwise.
  const std::string& text() const { return text_; }

  // display() is the user-facing text and debug() the structured form; both switch on kind_ in
  // error.cpp.
  std::string display() const override;
  std::string debug() const override;

  // Both fields must match, so two CertFileOpenFail errors with different OS messages are unequal.
  friend bool operator==(const CertError& a, const CertError& b) { return a.kind_ == b.kind_ && a.text_ == b.text_; }

 private:
  // Private, so the factories above are the only way to create the type, and each one fixes
  // whether its kind carries text.
  CertError(Kind kind, std::string text) : kind_(kind), text_(std::move(text)) {}

  Kind kind_;
  std::string text_;
};

// Settings-file errors. Only FileOpenFail carries a string, the path; the other two kinds leave
// path_ empty.
class DmaError final : public ErrorBase {
 public:
  enum class Kind {
    DmaFileReadError,
    SubjectNotMatchError,
    FileOpenFail,
  };

  static DmaError file_read_error() { return {Kind::DmaFileReadError, {}}; }
  static DmaError subject_not_match() { return {Kind::SubjectNotMatchError, {}}; }
  // `path` is the settings file as the caller named it.
  static DmaError file_open_fail(std::string path) { return {Kind::FileOpenFail, std::move(path)}; }

  Kind kind() const { return kind_; }
  // The path of FileOpenFail; empty otherwise.
  const std::string& path() const { return path_; }

  std::string display() const override;
  std::string debug() const override;

  friend bool operator==(const DmaError& a, const DmaError& b) { return a.kind_ == b.kind_ && a.path_ == b.path_; }

 private:
  DmaError(Kind kind, std::string path) : kind_(kind), path_(std::move(path)) {}

  Kind kind_;
  std::string path_;
};

// Order-check rejections. The payload records what was rejected: a price string for
// PriceFormatError, the int64 quantity for the four quantity kinds, and nothing for the rest.
class OrderCheckError final : public ErrorBase {
 public:
  enum class Kind {
    PriceFormatError,
    QuantityLessThan1Error,
    OddQuantityGreaterThan999Error,
    QuantityUnitError,
    QuantityExceedMax,
    NoPriceError,
    HavePriceError,
    ModifyPricePriceFlagMarketChangeToOtherError,
    ModifyPricePriceFlagOtherChangeToMarketError,
    ModifyPriceParamError,
    UnsupportedUndefinedError,
  };

  static OrderCheckError price_format(std::string price) { return {Kind::PriceFormatError, std::move(price)}; }
  // The quantity is stored as given with no range check, so zero or negative values appear as they
  // are in display and debug.
  static OrderCheckError quantity_less_than_1(std::int64_t q) { return {Kind::QuantityLessThan1Error, q}; }
  static OrderCheckError odd_quantity_greater_than_999(std::int64_t q) { return {Kind::OddQuantityGreaterThan999Error, q}; }
  static OrderCheckError quantity_unit(std::int64_t q) { return {Kind::QuantityUnitError, q}; }
  static OrderCheckError quantity_exceed_max(std::int64_t q) { return {Kind::QuantityExceedMax, q}; }
  // Kinds with no value store monostate, so quantity() returns nullopt and price_text() returns an
  // empty string for them.
  static OrderCheckError no_price() { return {Kind::NoPriceError, std::monostate{}}; }
  static OrderCheckError have_price() { return {Kind::HavePriceError, std::monostate{}}; }
  static OrderCheckError market_change_to_other() {
    return {Kind::ModifyPricePriceFlagMarketChangeToOtherError, std::monostate{}};
  }
  static OrderCheckError other_change_to_market() {
    return {Kind::ModifyPricePriceFlagOtherChangeToMarketError, std::monostate{}};
  }
  static OrderCheckError modify_price_param() { return {Kind::ModifyPriceParamError, std::monostate{}}; }
  static OrderCheckError unsupported_undefined() { return {Kind::UnsupportedUndefinedError, std::monostate{}}; }

  Kind kind() const { return kind_; }
  // The rejected quantity of the four quantity kinds.
  std::optional<std::int64_t> quantity() const;
  // The rejected price text of PriceFormatError; empty otherwise.
  const std::string& price_text() const;

  std::string display() const override;
  std::string debug() const override;

  // Variant equality first compares which alternative is held, then the value. Together with the
  // kind check, quantity_unit(1500) equals only another quantity_unit(1500).
  friend bool operator==(const OrderCheckError& a, const OrderCheckError& b) {
    return a.kind_ == b.kind_ && a.value_ == b.value_;
  }

 private:
  using Value = std::variant<std::monostate, std::string, std::int64_t>;
  // Private, so each kind's payload alternative is fixed by its factory, which is what quantity()
  // and price_text() rely on.
  OrderCheckError(Kind kind, Value value) : kind_(kind), value_(std::move(value)) {}

  Kind kind_;
  Value value_;
};

// Top-level session error. The kinds CertError, OrderCheckError and DmaError hold that whole
// nested error in the payload; the other kinds hold a string or nothing.
class SdkError final : public ErrorBase {
 public:
  enum class Kind {
    ConfigUrlError,
    EmptyTargetResponseError,
    EmptyDataError,
    ResponseParseError,
    ResponseError,
    LoginError2,
    LoginError,
    NotLoginError,
    NoTradeAccountError,
    NoDmaIpError,
    TwoFactorLoginError,
    RealtimeError,
    CertError,
    OrderCheckError,
    DmaError,
    MaintenanceDataFormatError,
    CanNotModifyError,
    OtherError,
  };

  static SdkError config_url_error(std::string err) { return {Kind::ConfigUrlError, std::move(err)}; }
  static SdkError empty_target_response() { return {Kind::EmptyTargetResponseError, std::monostate{}}; }
  static SdkError empty_data() { return {Kind::EmptyDataError, std::monostate{}}; }
  static SdkError response_parse_error(std::string err) { return {Kind::ResponseParseError, std::move(err)}; }
  static SdkError response_error(std::string err) { return {Kind::ResponseError, std::move(err)}; }
  static SdkError login_error2(std::string err) { return {Kind::LoginError2, std::move(err)}; }
  static SdkError login_error() { return {Kind::LoginError, std::monostate{}}; }
  static SdkError not_login() { return {Kind::NotLoginError, std::monostate{}}; }
  static SdkError no_trade_account() { return {Kind::NoTradeAccountError, std::monostate{}}; }
  static SdkError no_dma_ip() { return {Kind::NoDmaIpError, std::monostate{}}; }
  static SdkError two_factor_login() { return {Kind::TwoFactorLoginError, std::monostate{}}; }
  static SdkError realtime_error(std::string err) { return {Kind::RealtimeError, std::move(err)}; }
  // The parameter is moved into the payload, so the SdkError owns its nested error independently
  // of the caller's object.
  static SdkError cert(orvik::CertError e) { return {Kind::CertError, std::move(e)}; }
  static SdkError order_check(orvik::OrderCheckError e) { return {Kind::OrderCheckError, std::move(e)}; }
  static SdkError dma(orvik::DmaError e) { return {Kind::DmaError, std::move(e)}; }
  static SdkError maintenance_data_format() { return {Kind::MaintenanceDataFormatError, std::monostate{}}; }
  static SdkError can_not_modify() { return {Kind::CanNotModifyError, std::monostate{}}; }
  static SdkError other(std::string err) { return {Kind::OtherError, std::move(err)}; }

  // The kind alone does not tell which payload alternative is held; the accessors below check the
  // variant itself.
  Kind kind() const { return kind_; }
  // The text of the variants that carry one; empty otherwise.
  const std::string& err() const;
  // The nested error of the CertError, OrderCheckError and DmaError variants.
  const orvik::CertError* cert_error() const { return std::get_if<orvik::CertError>(&payload_); }
  // Like cert_error(), returns null when the payload holds another alternative. For the
  // OrderCheckError kind it is non-null, since order_check() is the only factory that sets that
  // kind.
  const orvik::OrderCheckError* order_check_error() const { return std::get_if<orvik::OrderCheckError>(&payload_); }
  const orvik::DmaError* dma_error() const { return std::get_if<orvik::DmaError>(&payload_); }

  std::string display() const override;
  std::string debug() const override;

  // Nested errors are compared through their own operator==, so cert(a) == cert(b) exactly when a
  // == b.
  friend bool operator==(const SdkError& a, const SdkError& b) { return a.kind_ == b.kind_ && a.payload_ == b.payload_; }

 private:
  using Payload = std::variant<std::monostate, std::string, orvik::CertError, orvik::OrderCheckError, orvik::DmaError>;
  // Private. Only the factories pair a Kind with its payload, which lets display() and debug()
  // dereference the nested accessors without a null check.
  SdkError(Kind kind, Payload payload) : kind_(kind), payload_(std::move(payload)) {}

  Kind kind_;
  // Holds monostate for plain kinds, a string for text kinds, or the nested error for the three
  // wrapping kinds.
  Payload payload_;
};

// The SdkError inside the box, or OtherError with the boxed error's display text.
SdkError sdk_error_from_any(Error e);

}  // namespace orvik
