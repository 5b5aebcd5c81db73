// Holdings and money of an account: inventories, the bank balance and the
// maintenance ratio. One blocking call each, the reply read once the
// connector is free again.
#include "orvik/models/query.hpp"
#include "orvik/orvik_sdk/error.hpp"
#include "orvik/orvik_sdk/sdk.hpp"

namespace orvik {

Result<std::vector<models::Inventory>> Sdk::inventories(models::Account account) {
  if (log::enabled(log::Level::Info)) {
    log::info("client", "[get inventories] account={}", models::debug_text(account));
  }
  auto body = query("inventory_result", std::move(account), models::InventoryRequest{});
  if (!body) return body.error();
  auto envelope = models::read_record<models::InventoryResponse>(std::move(body.value()));
  if (!envelope) return SdkError::response_parse_error(envelope.error().display());
  return models::inventories_from_json(envelope.value().accounts);
}

Result<models::BankRemain> Sdk::bank_remain(models::Account account) {
  if (log::enabled(log::Level::Info)) {
    log::info("client", "[bank remain] account={}", models::debug_text(account));
  }
  auto body = query("bank remain", std::move(account), models::BankRemainRequest{});
  if (!body) return body.error();
  auto balance = models::parse_bank_remain(body.value());
  // The caller gets the words only ("查無資料" for no balance in TWD).
  if (!balance) return Error::message(balance.error().display());
  return balance;
}

Result<models::MaintenanceData> Sdk::maintenance(models::Account account) {
  if (log::enabled(log::Level::Info)) {
    log::info("client", "[maintenance] account={}", models::debug_text(account));
  }
  std::string number = account.account;
  std::string branch = account.branch_no;
  models::MaintenanceNew payload;
  payload.ptid = number;
  auto body = query("maintenance", std::move(account), std::move(payload));
  if (!body) return body.error();
  auto envelope = models::read_record<models::MaintenanceNewResponse>(std::move(body.value()));
  if (!envelope) return Error::message("Empty response");
  return models::maintenance_data_from_json(envelope.value().block, std::move(number), std::move(branch));
}

}  // namespace orvik
