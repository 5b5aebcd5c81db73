// `Accounting`'s unrealized and realized gains and losses.
#include "accounting_gains.hpp"

#include "method.hpp"

namespace orvik::py {

namespace {

// Help text without the `name($self, ...)` and `--` header that the docs in accounting.cpp carry;
// the method name and its parameters go to `method` separately below.
constexpr const char* kUnrealizedHelp =
    "Check your unrealized gain and loss detail\n\n"
    "Args:\n"
    "    account ( Account ) : the account to ask about\n\n"
    "Return:\n"
    "    A list contains one or more unrealizedData objects\n\n"
    "Example:\n"
    "    result = sdk.accounting.unrealized_gains_and_loses(account)\n"
    "    print(result)\n\n"
    "    Result {\n"
    "      is_success: True,\n"
    "      message: None,\n"
    "      data: [\n"
    "        UnrealizedData {\n"
    "          date: \"20260102\",\n"
    "          branch_no: \"6460\",\n"
    "          account: \"9809789\",\n"
    "          stock_no: \"2330\",\n"
    "          buy_sell: Buy,\n"
    "          order_type: Stock,\n"
    "          cost_price: 580.0,\n"
    "          tradable_qty: 1000,\n"
    "          today_qty: 1000,\n"
    "          unrealized_profit: 5000,\n"
    "          unrealized_loss: 0,\n"
    "        },\n"
    "      ]\n"
    "    }\n";

// The record prints as RealizedData, the heading that accounting_gains.hpp gives to
// models::Realized.
constexpr const char* kRealizedHelp =
    "Check account realized gain and loss detail\n\n"
    "Args:\n"
    "    account ( Account ) : the account to ask about\n\n"
    "Return:\n"
    "    A list contains one or more Realized objects\n\n"
    "Example:\n"
    "    result = sdk.accounting.realized_gains_and_loses(account)\n"
    "    print(result)\n\n"
    "    Result {\n"
    "      is_success: True,\n"
    "      message: None,\n"
    "      data: [\n"
    "        RealizedData {\n"
    "          date: \"20260102\",\n"
    "          branch_no: \"6460\",\n"
    "          account: \"9809789\",\n"
    "          stock_no: \"2330\",\n"
    "          buy_sell: Sell,\n"
    "          filled_qty: 1000,\n"
    "          filled_price: 590.0,\n"
    "          order_type: Stock,\n"
    "          realized_profit: 10000,\n"
    "          realized_loss: 0,\n"
    "        },\n"
    "      ]\n"
    "    }\n";

// Each help string is read only by its descriptor below; as a constexpr pointer it can feed the
// constexpr `method` calls.
constexpr const char* kRealizedSummaryHelp =
    "Check account realized gain and loss summary\n\n"
    "Args:\n"
    "    account ( Account ) : the account to ask about\n\n"
    "Return:\n"
    "    A list contains one or more realizedSummary objects\n\n"
    "Example:\n"
    "    result = sdk.accounting.realized_gains_and_loses_summary(account)\n"
    "    print(result)\n\n"
    "    Result {\n"
    "      is_success: True,\n"
    "      message: None,\n"
    "      data: [\n"
    "        RealizedSummary {\n"
    "          start_date: \"20260102\",\n"
    "          end_date: \"20260102\",\n"
    "          branch_no: \"6460\",\n"
    "          account: \"9809789\",\n"
    "          stock_no: \"2330\",\n"
    "          buy_sell: Sell,\n"
    "          order_type: Stock,\n"
    "          filled_qty: 2000,\n"
    "          filled_avg_price: 590.0,\n"
    "          realized_profit_and_loss: 20000,\n"
    "        },\n"
    "      ]\n"
    "    }\n";

// Each descriptor pairs a Query over one ops type with the Python method name, its parameter names
// and its help; being constexpr, they can serve as template arguments to add_methods.
constexpr auto kUnrealized = method<Query<ops::Unrealized>>(
    "unrealized_gains_and_loses", {"account"}, kUnrealizedHelp);
// Each takes just `account`, the same keyword the other Accounting queries use.
constexpr auto kRealized =
    method<Query<ops::Realized>>("realized_gains_and_loses", {"account"}, kRealizedHelp);
constexpr auto kRealizedSummary = method<Query<ops::RealizedSummary>>(
    "realized_gains_and_loses_summary", {"account"}, kRealizedSummaryHelp);

}  // namespace

// Adds all three descriptors to AccountingValue in the order listed;
// PyClass<AccountingValue>::define calls this before registering its own four methods.
void define_gains_methods(TypeBuilder& b) {
  add_methods<AccountingValue, kUnrealized, kRealized, kRealizedSummary>(b);
}

}  // namespace orvik::py
