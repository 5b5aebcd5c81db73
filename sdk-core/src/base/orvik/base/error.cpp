/*
 * Turns each session error into two strings: display() gives the message a user reads, debug() a
 * structured form built on the pattern named_text writes. Each switch maps one Kind either to a
 * fixed text or to one that splices in the error's stored string or quantity. SdkError hands its
 * CertError, OrderCheckError and DmaError kinds to the nested error's own methods and wraps their
 * debug form in the outer kind's name. sdk_error_from_any folds any boxed error into an SdkError.
 */
#include "orvik/base/error.hpp"

#include <fmt/format.h>

namespace orvik {
namespace {

// Shared empty string that price_text() and err() return by reference when the variant holds no
// text, so the reference they give back stays valid after the call.
const std::string kEmpty;

// Debug forms follow one pattern: `Name`, `Name("text")`, `Name { field: value }`.
std::string named_text(std::string_view name, std::string_view field, const std::string& value) {
  // The doubled braces print as literal braces, and {:?} prints the value quoted and escaped, so
  // named_text("ConfigUrlError", "err", "bad") gives ConfigUrlError { err: "bad" }.
  return fmt::format("{} {{ {}: {:?} }}", name, field, value);
}

}  // namespace

// ---- CertError ----

std::string CertError::display() const {
  // Only CertFileOpenFail appends text_, the OS message. The date held by CertExpiredError never
  // reaches the display.
  switch (kind_) {
    case Kind::CertFileOpenFail: return "The cert file location my be wrong " + text_;
    case Kind::CertFileReadError: return "Cert file read error";
    case Kind::KeyError: return "Certifivate Key error";
    case Kind::PasswordError: return "Certifivate Password wrong";
    case Kind::PrivateKeyGenerateError: return "Private Key Error";
    case Kind::CertExpiredError: return "Cert Expired";
    case Kind::SubjectNotMatchError: return "Cert Subject and ID error";
  }
  // Reached only when kind_ holds a value outside the enumerators, giving an empty text; the other
  // switches in this file end the same way.
  return {};
}

std::string CertError::debug() const {
  switch (kind_) {
    case Kind::CertFileOpenFail: return fmt::format("CertFileOpenFail({:?})", text_);
    case Kind::CertFileReadError: return "CertFileReadError";
    case Kind::KeyError: return "KeyError";
    case Kind::PasswordError: return "PasswordError";
    case Kind::PrivateKeyGenerateError: return "PrivateKeyGenerateError";
    // The expiry date appears only in this form, as CertExpiredError { date: "..." }.
    case Kind::CertExpiredError: return named_text("CertExpiredError", "date", text_);
    case Kind::SubjectNotMatchError: return "SubjectNotMatchError";
  }
  return {};
}

// ---- DmaError ----

std::string DmaError::display() const {
  switch (kind_) {
    case Kind::DmaFileReadError: return "Cert file read error";
    case Kind::SubjectNotMatchError: return "Cert Subject and ID error";
    // Only FileOpenFail carries text. The path is appended unquoted here and quoted in the debug
    // form.
    case Kind::FileOpenFail: return "The DMA settint file location my be wrong " + path_;
  }
  return {};
}

std::string DmaError::debug() const {
  switch (kind_) {
    case Kind::DmaFileReadError: return "DmaFileReadError";
    case Kind::SubjectNotMatchError: return "SubjectNotMatchError";
    case Kind::FileOpenFail: return fmt::format("FileOpenFail({:?})", path_);
  }
  return {};
}

// ---- OrderCheckError ----

std::optional<std::int64_t> OrderCheckError::quantity() const {
  // value_ holds an int64 only for the four quantity factories. A string (PriceFormatError) or
  // monostate gives nullopt.
  if (const auto* q = std::get_if<std::int64_t>(&value_)) return *q;
  return std::nullopt;
}

const std::string& OrderCheckError::price_text() const {
  const auto* p = std::get_if<std::string>(&value_);
  return p ? *p : kEmpty;
}

std::string OrderCheckError::display() const {
  // For kinds without a quantity, q falls back to 0 and no case reads it. For example,
  // quantity_unit(1500) displays "Quantity must be multiply of 1000, input is 1500".
  const std::int64_t q = quantity().value_or(0);
  switch (kind_) {
    // price_text() is the rejected price exactly as given, so price_format("abc") displays "Price
    // should be numbers, input is abc".
    case Kind::PriceFormatError: return "Price should be numbers, input is " + price_text();
    case Kind::QuantityLessThan1Error: return fmt::format("Quantity must >= 1, input is {}", q);
    case Kind::OddQuantityGreaterThan999Error: return fmt::format("Quantity must < 1000, input is {}", q);
    case Kind::QuantityUnitError: return fmt::format("Quantity must be multiply of 1000, input is {}", q);
    case Kind::QuantityExceedMax: return fmt::format("Quantity must small or equal to 499000, input is {}", q);
    case Kind::NoPriceError: return "Must Provide Price";
    case Kind::HavePriceError: return "Price should be empty";
    case Kind::ModifyPricePriceFlagMarketChangeToOtherError: return "MarketPrice cannot change to others";
    case Kind::ModifyPricePriceFlagOtherChangeToMarketError: return "MarketPrice cannot change from others";
    case Kind::ModifyPriceParamError: return "Not enough parameter to modify price";
    case Kind::UnsupportedUndefinedError: return "No UnSupported or UnDefined type";
  }
  return {};
}

std::string OrderCheckError::debug() const {
  const std::int64_t q = quantity().value_or(0);
  switch (kind_) {
    case Kind::PriceFormatError: return named_text("PriceFormatError", "value", price_text());
    // Quantities are formatted directly rather than through named_text, which takes a string and
    // quotes it. For example, quantity_less_than_1(0) gives QuantityLessThan1Error { value: 0 }.
    case Kind::QuantityLessThan1Error: return fmt::format("QuantityLessThan1Error {{ value: {} }}", q);
    case Kind::OddQuantityGreaterThan999Error: return fmt::format("OddQuantityGreaterThan999Error {{ value: {} }}", q);
    case Kind::QuantityUnitError: return fmt::format("QuantityUnitError {{ value: {} }}", q);
    case Kind::QuantityExceedMax: return fmt::format("QuantityExceedMax {{ value: {} }}", q);
    case Kind::NoPriceError: return "NoPriceError";
    case Kind::HavePriceError: return "HavePriceError";
    case Kind::ModifyPricePriceFlagMarketChangeToOtherError: return "ModifyPricePriceFlagMarketChangeToOtherError";
    case Kind::ModifyPricePriceFlagOtherChangeToMarketError: return "ModifyPricePriceFlagOtherChangeToMarketError";
    case Kind::ModifyPriceParamError: return "ModifyPriceParamError";
    case Kind::UnsupportedUndefinedError: return "UnsupportedUndefinedError";
  }
  return {};
}

// ---- SdkError ----

const std::string& SdkError::err() const {
  // Returns the payload string for the six kinds built with one (ConfigUrlError,
  // ResponseParseError, ResponseError, LoginError2, RealtimeError, OtherError) and kEmpty for
  // every other kind.
  const auto* s = std::get_if<std::string>(&payload_);
  return s ? *s : kEmpty;
}

std::string SdkError::display() const {
  switch (kind_) {
    // The text-bearing kinds append err() after a fixed lead-in. ResponseError and OtherError show
    // err() alone, so the carried message reaches the user unchanged.
    case Kind::ConfigUrlError: return "ConfigUrl error, " + err();
    case Kind::EmptyTargetResponseError: return "查無資料";
    case Kind::EmptyDataError: return "無資料";
    case Kind::ResponseParseError: return "回傳格式解析失敗, 原因 " + err() + " 請洽所屬營業員";
    case Kind::ResponseError: return err();
    case Kind::LoginError2: return "Login Error, " + err();
    case Kind::LoginError: return "Login Error";
    case Kind::NotLoginError: return "Not Login Error";
    case Kind::NoTradeAccountError: return "無簽署完成API使用風險暨聲明書帳號，請與營業員聯絡";
    case Kind::NoDmaIpError: return "您無申請DMA權限或與申請IP不符，請與營業員聯絡";
    case Kind::TwoFactorLoginError: return "Need cert file";
    case Kind::RealtimeError: return "Realtime Token error, " + err();
    // Each nested kind is created only by its own factory with a matching payload, so the accessor
    // here is non-null. The nested display is shown with no outer wording.
    case Kind::CertError: return cert_error()->display();
    case Kind::OrderCheckError: return order_check_error()->display();
    case Kind::DmaError: return dma_error()->display();
    case Kind::MaintenanceDataFormatError: return "Maintenance Data Format Error";
    case Kind::CanNotModifyError: return "此單無法進行刪改，請使用委託查詢此單狀態";
    case Kind::OtherError: return err();
  }
  return {};
}

std::string SdkError::debug() const {
  switch (kind_) {
    case Kind::ConfigUrlError: return named_text("ConfigUrlError", "err", err());
    case Kind::EmptyTargetResponseError: return "EmptyTargetResponseError";
    case Kind::EmptyDataError: return "EmptyDataError";
    case Kind::ResponseParseError: return named_text("ResponseParseError", "err", err());
    case Kind::ResponseError: return named_text("ResponseError", "err", err());
    case Kind::LoginError2: return named_text("LoginError2", "err", err());
    case Kind::LoginError: return "LoginError";
    case Kind::NotLoginError: return "NotLoginError";
    case Kind::NoTradeAccountError: return "NoTradeAccountError";
    case Kind::NoDmaIpError: return "NoDmaIpError";
    case Kind::TwoFactorLoginError: return "TwoFactorLoginError";
    case Kind::RealtimeError: return named_text("RealtimeError", "err", err());
    // The nested debug form is wrapped in the outer kind's name:
    // cert(CertError::file_open_fail("m")) gives CertError(CertFileOpenFail("m")).
    case Kind::CertError: return "CertError(" + cert_error()->debug() + ")";
    case Kind::OrderCheckError: return "OrderCheckError(" + order_check_error()->debug() + ")";
    case Kind::DmaError: return "DmaError(" + dma_error()->debug() + ")";
    case Kind::MaintenanceDataFormatError: return "MaintenanceDataFormatError";
    case Kind::CanNotModifyError: return "CanNotModifyError";
    case Kind::OtherError: return named_text("OtherError", "err", err());
  }
  return {};
}

SdkError sdk_error_from_any(Error e) {
  // A boxed SdkError is returned by value, keeping its kind and payload.
  if (const auto* s = e.as<SdkError>()) return *s;
  // Any other boxed error keeps its user text but not its structure: its debug form becomes
  // OtherError { err: "..." } around that display text.
  return SdkError::other(e.display());
}

}  // namespace orvik
