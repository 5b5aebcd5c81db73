// The session's error values: the user-visible texts, the developer forms and
// the conversion of boxed errors.
#include <gtest/gtest.h>

#include <cstdint>
#include <string>
#include <vector>

#include "orvik/base/error.hpp"
#include "transport/waiting_call_registry.hpp"

using namespace orvik;

namespace {

// The full-width comma U+FF0C, spelled out so an ASCII comma cannot pass.
#define FW_COMMA "\xEF\xBC\x8C"

// One row of the display table: a boxed Error made by a factory, and the exact text that display()
// must give for it, compared byte for byte.
struct DisplayCase {
  Error error;
  std::string expected;
};

// The rows cover the wrapping variants of SdkError (cert, order_check, dma), whose text is the
// inner error's own text with no prefix. They also cover edge payloads. Empty strings show as
// empty for response_error and other, while CertError::expired("") still shows "Cert Expired",
// because its date never appears. INT64_MIN must print in full as -9223372036854775808.
std::vector<DisplayCase> display_cases() {
  return {
      // SdkError
      {SdkError::config_url_error("bad url"), "ConfigUrl error, bad url"},
      {SdkError::empty_target_response(), "查無資料"},
      {SdkError::empty_data(), "無資料"},
      {SdkError::response_parse_error("missing field `ordn`"),
       "回傳格式解析失敗, 原因 missing field `ordn` 請洽所屬營業員"},
      {SdkError::response_error("委託失敗"), "委託失敗"},
      {SdkError::response_error(""), ""},
      {SdkError::login_error2("wrong password"), "Login Error, wrong password"},
      {SdkError::login_error(), "Login Error"},
      {SdkError::not_login(), "Not Login Error"},
      {SdkError::no_trade_account(), "無簽署完成API使用風險暨聲明書帳號" FW_COMMA "請與營業員聯絡"},
      {SdkError::no_dma_ip(), "您無申請DMA權限或與申請IP不符" FW_COMMA "請與營業員聯絡"},
      {SdkError::two_factor_login(), "Need cert file"},
      {SdkError::realtime_error("401"), "Realtime Token error, 401"},
      {SdkError::cert(CertError::password_error()), "Certifivate Password wrong"},
      {SdkError::order_check(OrderCheckError::no_price()), "Must Provide Price"},
      {SdkError::dma(DmaError::file_open_fail("./dma_setting.json")),
       "The DMA settint file location my be wrong ./dma_setting.json"},
      {SdkError::maintenance_data_format(), "Maintenance Data Format Error"},
      {SdkError::can_not_modify(), "此單無法進行刪改" FW_COMMA "請使用委託查詢此單狀態"},
      {SdkError::other("anything at all"), "anything at all"},
      {SdkError::other(""), ""},
      // CertError
      {CertError::file_open_fail("No such file or directory"),
       "The cert file location my be wrong No such file or directory"},
      {CertError::file_read_error(), "Cert file read error"},
      {CertError::key_error(), "Certifivate Key error"},
      {CertError::password_error(), "Certifivate Password wrong"},
      {CertError::private_key_generate_error(), "Private Key Error"},
      {CertError::expired("2020-01-02 11:04:05 +08:00"), "Cert Expired"},
      {CertError::expired(""), "Cert Expired"},
      {CertError::subject_not_match(), "Cert Subject and ID error"},
      // DmaError
      {DmaError::file_read_error(), "Cert file read error"},
      {DmaError::subject_not_match(), "Cert Subject and ID error"},
      {DmaError::file_open_fail("./dma_setting.json"), "The DMA settint file location my be wrong ./dma_setting.json"},
      // OrderCheckError
      {OrderCheckError::price_format("12.3.4"), "Price should be numbers, input is 12.3.4"},
      {OrderCheckError::quantity_less_than_1(0), "Quantity must >= 1, input is 0"},
      {OrderCheckError::quantity_less_than_1(-5), "Quantity must >= 1, input is -5"},
      {OrderCheckError::odd_quantity_greater_than_999(1000), "Quantity must < 1000, input is 1000"},
      {OrderCheckError::quantity_unit(1500), "Quantity must be multiply of 1000, input is 1500"},
      {OrderCheckError::quantity_exceed_max(500000), "Quantity must small or equal to 499000, input is 500000"},
      {OrderCheckError::quantity_exceed_max(INT64_MIN),
       "Quantity must small or equal to 499000, input is -9223372036854775808"},
      {OrderCheckError::no_price(), "Must Provide Price"},
      {OrderCheckError::have_price(), "Price should be empty"},
      {OrderCheckError::market_change_to_other(), "MarketPrice cannot change to others"},
      {OrderCheckError::other_change_to_market(), "MarketPrice cannot change from others"},
      {OrderCheckError::modify_price_param(), "Not enough parameter to modify price"},
      {OrderCheckError::unsupported_undefined(), "No UnSupported or UnDefined type"},
  };
}

// Each row's debug form is streamed when the check fails, so a mismatch names the variant whose
// text was wrong rather than only a loop index.
TEST(SdkErrorDisplay, EveryVariantShowsItsText) {
  for (const auto& c : display_cases()) {
    EXPECT_EQ(c.error.display(), c.expected) << c.error.debug();
  }
}

// debug() shows unit variants by name and payloads as named fields or tuple items. Strings are
// quoted, with inner quotes and newlines escaped, as the login_error2 case shows. A wrapped error
// nests inside its wrapper's name, e.g. DmaError(DmaFileReadError).
TEST(SdkErrorDebug, FormsNameTheVariantAndShowThePayload) {
  const std::vector<std::pair<Error, std::string>> cases = {
      {SdkError::not_login(), "NotLoginError"},
      {SdkError::login_error2("bad \"pw\"\n"), R"(LoginError2 { err: "bad \"pw\"\n" })"},
      {SdkError::other("x"), R"(OtherError { err: "x" })"},
      {SdkError::order_check(OrderCheckError::quantity_less_than_1(0)),
       "OrderCheckError(QuantityLessThan1Error { value: 0 })"},
      {SdkError::cert(CertError::expired("2020-01-02 11:04:05 +08:00")),
       R"(CertError(CertExpiredError { date: "2020-01-02 11:04:05 +08:00" }))"},
      {SdkError::dma(DmaError::file_read_error()), "DmaError(DmaFileReadError)"},
      {CertError::file_open_fail("No such file or directory"), R"(CertFileOpenFail("No such file or directory"))"},
      {CertError::key_error(), "KeyError"},
      {DmaError::file_open_fail("./dma_setting.json"), R"(FileOpenFail("./dma_setting.json"))"},
      {OrderCheckError::price_format("abc"), R"(PriceFormatError { value: "abc" })"},
      {OrderCheckError::odd_quantity_greater_than_999(-3), "OddQuantityGreaterThan999Error { value: -3 }"},
      {OrderCheckError::unsupported_undefined(), "UnsupportedUndefinedError"},
  };
  // EXPECT_EQ rather than ASSERT_EQ: one wrong form does not hide the rest of the cases.
  for (const auto& [error, expected] : cases) EXPECT_EQ(error.debug(), expected);
}

// Accessors for a payload the variant lacks give null or empty instead of failing: a cert-wrapping
// SdkError has cert_error() set, dma_error() null and err() empty.
TEST(SdkErrorKinds, AccessorsGiveThePayload) {
  const auto e = SdkError::cert(CertError::expired("2020-01-02 11:04:05 +08:00"));
  EXPECT_EQ(e.kind(), SdkError::Kind::CertError);
  // ASSERT so that the dereferences on the next lines never touch a null pointer.
  ASSERT_NE(e.cert_error(), nullptr);
  EXPECT_EQ(e.cert_error()->kind(), CertError::Kind::CertExpiredError);
  EXPECT_EQ(e.cert_error()->text(), "2020-01-02 11:04:05 +08:00");
  EXPECT_EQ(e.dma_error(), nullptr);
  EXPECT_EQ(e.err(), "");

  const auto q = SdkError::order_check(OrderCheckError::quantity_exceed_max(500000));
  ASSERT_NE(q.order_check_error(), nullptr);
  EXPECT_EQ(q.order_check_error()->quantity(), 500000);
  // quantity() is optional: 500000 for a quantity error, but nullopt for price_format, whose
  // payload is text and comes through price_text() instead.
  EXPECT_EQ(OrderCheckError::price_format("1.2.3").quantity(), std::nullopt);
  EXPECT_EQ(OrderCheckError::price_format("1.2.3").price_text(), "1.2.3");

  // err() carries the string payload of variants such as realtime_error, and path() carries that
  // of DmaError::file_open_fail.
  EXPECT_EQ(SdkError::realtime_error("t").err(), "t");
  EXPECT_EQ(DmaError::file_open_fail("p").path(), "p");
}

// Boxing an SdkError into Error and converting it back gives an equal value, with the same kind
// and the same text, both for payload-free variants and for nested ones.
TEST(SdkErrorFromAny, KeepsAnSdkErrorUnchanged) {
  const std::vector<SdkError> cases = {
      SdkError::not_login(),
      SdkError::response_error("委託失敗"),
      SdkError::login_error2("x"),
      SdkError::cert(CertError::expired("2020-01-02 11:04:05 +08:00")),
      SdkError::order_check(OrderCheckError::quantity_less_than_1(0)),
      SdkError::dma(DmaError::file_open_fail("./dma_setting.json")),
      SdkError::other("already other"),
  };
  for (const auto& e : cases) {
    // Error(e) boxes the value, and sdk_error_from_any must unbox it as it was, not wrap it in
    // OtherError; the other("already other") case shows it is not wrapped twice.
    const SdkError back = sdk_error_from_any(Error(e));
    EXPECT_EQ(back, e) << e.debug();
    EXPECT_EQ(back.kind(), e.kind());
    EXPECT_EQ(back.display(), e.display());
  }
}

// A boxed value that is not an SdkError becomes OtherError, whose err() and display() are both the
// boxed error's display text. This covers CertError, DmaError and OrderCheckError standing alone,
// transport errors and plain messages.
TEST(SdkErrorFromAny, AnyOtherKindBecomesOtherErrorWithItsText) {
  const std::vector<Error> cases = {
      CertError::file_open_fail("No such file or directory"),
      CertError::expired("2020-01-02 11:04:05 +08:00"),
      DmaError::file_read_error(),
      OrderCheckError::quantity_less_than_1(0),
      transport::Timeout(),
      transport::ConnectionClosed(),
      Error::message("some text"),
  };
  for (const auto& e : cases) {
    const SdkError s = sdk_error_from_any(e);
    // The boxed error's debug form is streamed on failure, to tell which case did not become
    // OtherError.
    EXPECT_EQ(s.kind(), SdkError::Kind::OtherError) << e.debug();
    EXPECT_EQ(s.err(), e.display());
    EXPECT_EQ(s.display(), e.display());
  }
  // One concrete text, so that the loop's checks cannot all pass on an empty display().
  EXPECT_EQ(sdk_error_from_any(transport::Timeout()).display(), "The event waited for never came");
}

}  // namespace
