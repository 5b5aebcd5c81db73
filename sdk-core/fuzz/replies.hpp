#pragma once
// What the session does with a reply body or a pushed notice, without a
// socket: the status check, then the readers the session's operations
// declare (orvik/orvik_sdk/operations.hpp), family by family, down to the
// records the caller gets.
#include <string_view>

#include "orvik/base/json.hpp"
#include "orvik/types.hpp"

namespace orvik::fuzz {

// Takes every log line at every level, so that what a reply or notice leads
// the library to log is formatted as with the most verbose log mode; a line
// that is not one line of text (a control, a byte that is no UTF-8) traps.
void log_every_line();

// A reply body whose status check passed, read by the reader of every
// operation of one family (and, for orders and fills, as a notice's record;
// for accounts, as the logins and the market-data key exchange read theirs).
using ReplyReader = void (*)(const json::Value& body);

void orders(const json::Value& body);       // today's orders, order history, single orders, notices
void fills(const json::Value& body);        // fill history, notices
void batches(const json::Value& body);      // batch changes, the day's batches, a batch's orders
void accounts(const json::Value& body);     // login, dma_login, exchange_realtime_token (both replies)
void settlements(const json::Value& body);  // settlements
void inventories(const json::Value& body);  // inventories
void gains(const json::Value& body);        // unrealized / realized gains, realized summary
void maintenance(const json::Value& body);  // maintenance
void bank_balance(const json::Value& body); // bank balance
void quotas(const json::Value& body);       // margin and day-trade quotas
// The family of the call a reply is paired with: the registry pairs it by
// request ID, so here the ID's last digit (modulo 10) names the family, in
// the order above.
ReplyReader reader_of_call(std::string_view request_id);

// The status check of a reply, then `read` on what it lets through.
void checked_reply(const json::Value& body, ReplyReader read);

// A pushed order, order-change or fill notice, read as the connector does.
void notice(const IncomingMessage& msg);

// The input as a reply body text: parsed, checked, then read with `read`.
void reply_text(std::string_view text, ReplyReader read);

}  // namespace orvik::fuzz
