// Holdings and money of an account: inventories, the bank balance and the
// maintenance ratio. One blocking call each, the reply read once the
// connector is free again.
#include "orvik/models/query.hpp"
#include "orvik/orvik_sdk/readers.hpp"
#include "orvik/orvik_sdk/sdk.hpp"

namespace orvik {

Result<std::vector<models::Inventory>> Sdk::inventories(models::Account account) {
  if (log::enabled(log::Level::Info)) {
    log::info("client", "[get inventories] account={}", models::debug_text(account));
  }
  auto body = query("inventory_result", std::move(account), models::InventoryRequest{});
  if (!body) return body.error();
  return readers::inventories(std::move(body.value()));
}

Result<models::BankRemain> Sdk::bank_remain(models::Account account) {
  if (log::enabled(log::Level::Info)) {
    log::info("client", "[bank remain] account={}", models::debug_text(account));
  }
  auto body = query("bank remain", std::move(account), models::BankRemainRequest{});
  if (!body) return body.error();
  return readers::bank_balance(std::move(body.value()));
}

Result<models::MaintenanceData> Sdk::maintenance(models::Account account) {
  if (log::enabled(log::Level::Info)) {
    log::info("client", "[maintenance] account={}", models::debug_text(account));
  }
  models::MaintenanceNew payload;
  payload.ptid = account.account;
  auto body = query("maintenance", account, std::move(payload));
  if (!body) return body.error();
  return readers::maintenance(std::move(body.value()), account);
}

}  // namespace orvik
