#include "orvik/orvik_sdk/dma_auth.hpp"

#include <string_view>

#include "orvik/base/json.hpp"
#include "orvik/models/auth.hpp"
#include "orvik/base/error.hpp"
#include "orvik/orvik_sdk/readers.hpp"
#include "orvik/orvik_sdk/sdk.hpp"
#include "orvik/base/settings.hpp"
#include "util/regular_file.hpp"
#include "util/utf8.hpp"

namespace orvik {
namespace {

// Valid UTF-8 is exactly the text that lossy decoding leaves unchanged.
bool valid_utf8(std::string_view s) { return util::utf8_lossy(s) == s; }

// A settings file is a few bytes; anything this large (or endless, like a
// device) is not one.
constexpr std::size_t kMaxSettingsFileSize = 16 * 1024 * 1024;

}  // namespace

Result<bool> read_json_file(const std::string& path) {
  // The system would read the path only up to the NUL: another file.
  if (path.find('\0') != std::string::npos) return DmaError::file_open_fail(path);
  // Only a regular file is a settings file: a FIFO, a device or a
  // directory could be read from for ever, or not at all.
  const util::FileText file = util::read_regular_file(path, kMaxSettingsFileSize);
  if (file.status == util::FileText::Status::OpenFailed) return DmaError::file_open_fail(path);
  if (file.status != util::FileText::Status::Read || !valid_utf8(file.text)) return DmaError::file_read_error();
  // Only whether it parses matters.
  auto parsed = json::parse(file.text);
  if (!parsed) return parsed.error();
  return true;
}

// Login for direct market access.

namespace {
constexpr std::string_view kDmaTarget = "sdk_core::orvik::orvik_sdk::dma_auth";
constexpr const char* kSettingsFile = "./dma_setting.json";
}  // namespace

Result<std::vector<models::Account>> Sdk::dma_login(std::string personal_id, std::string password) {
  if (log::enabled(log::Level::Info)) log::info("client", "[dma_login] personal_id={}", personal_id);
  if (auto turn = logins_.take(); !turn) return turn.error();
  const LoginTurnHeld held(logins_);
  if (auto settings = read_json_file(kSettingsFile); !settings) return settings.error();

  auto reply = login_call(models::DMAAuthenticate::make(personal_id, std::move(password), version_));
  if (!reply) return reply.error();

  // Taken on whole, asking for no memory once begun.
  std::string clerk(settings::kDmaLoginClerk);
  logged_in_->store(true);
  if (auto kept = login_kept(); !kept) return kept.error();
  personal_id_ = std::move(personal_id);
  stock_common_.clerk = std::move(clerk);
  auto response = read_within_memory([&] { return readers::login(std::move(reply.value())); });
  if (!response) return response.error();
  pass_notice(response->xpsauthn, kDmaTarget);
  if (!events_.send(EventCode::Kind::LoggedIn)) log::error(kDmaTarget, "send ws connected info error");
  return read_within_memory([&] { return models::account_list_from_dma_reply(std::move(response.value())); });
}

}  // namespace orvik
