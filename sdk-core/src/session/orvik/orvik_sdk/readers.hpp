#pragma once
// The reply readers: one per kind of reply, each a function from the reply
// body (its status check passed) to what the caller gets. Each holds its
// own rule for a body it cannot read, as the service has always answered:
// the session's operations and the fuzz targets call these same functions.
#include <vector>

#include "orvik/base/json.hpp"
#include "orvik/models/account.hpp"
#include "orvik/models/bank_remain.hpp"
#include "orvik/models/batch.hpp"
#include "orvik/models/filled.hpp"
#include "orvik/models/inventory.hpp"
#include "orvik/models/maintenance.hpp"
#include "orvik/models/margin_loan_quota.hpp"
#include "orvik/models/order_result.hpp"
#include "orvik/models/query.hpp"
#include "orvik/models/realized.hpp"
#include "orvik/models/settlement.hpp"
#include "orvik/models/unrealized.hpp"
#include "util/error.hpp"

namespace orvik::readers {

using json::Value;

// Orders. Where the records would stand, nothing is "no data"
// (EmptyTargetResponseError); records that cannot be read are a
// ResponseParseError with the reader's text.
// The one order of a placed, cancelled or changed order ("/XBFTXORD").
Result<models::OrderResult> order(json::Tree body);
// The orders of a batch change ("/XBFTXORDS/XBFTXORDS").
Result<std::vector<models::OrderResult>> batch_orders(json::Tree body);
// Today's orders and the order history ("/XBFTXORDS/XBFTXORDS").
Result<std::vector<models::OrderResult>> order_list(json::Tree body);
// The fill history: a body of another shape holds no fills.
Result<std::vector<models::FilledData>> fill_list(json::Tree body);
// The day's batches, and the orders of one batch: no list is no records.
Result<std::vector<models::BatchResult>> batch_list(json::Tree body);
Result<std::vector<models::OrderResult>> batch_detail(json::Tree body);

// Settlements: a body that is no settlement reply fails with the reading
// error's words only.
Result<models::SettlementData> settlement(json::Tree body);
// Inventories: a body of another shape is a ResponseParseError.
Result<std::vector<models::Inventory>> inventories(json::Tree body);
// The bank balance: a failure reaches the caller as its words only ("查無資料"
// for no balance in TWD).
Result<models::BankRemain> bank_balance(json::Tree body);
// The maintenance ratio of `account`, which also names the records when the
// reply does not: a body of another shape is "Empty response".
Result<models::MaintenanceData> maintenance(json::Tree body, const models::Account& account);

// Gains and losses: a body of another shape fails with the reading error
// itself; no records is an empty list.
Result<std::vector<models::UnrealizedData>> unrealized(json::Tree body);
Result<std::vector<models::Realized>> realized(json::Tree body);
// Summed for the days the request asked about.
Result<std::vector<models::RealizedSummary>> realized_summary(json::Tree body, const models::RealizedProfit& request);

// The quotas of one stock: a failure reaches the caller as its words only.
Result<models::MarginShortQuota> margin_quota(json::Tree body);
Result<models::DayTradeStockInfo> day_trade(json::Tree body);

// A login reply: one that cannot be read is a LoginError.
Result<models::AccountResponse> login(json::Tree body);
// The accounts of a certificate login's second reply; none is
// NoTradeAccountError.
Result<std::vector<models::Account>> cert_accounts(models::AccountResponse reply);

}  // namespace orvik::readers
