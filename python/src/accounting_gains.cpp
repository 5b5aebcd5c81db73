// `Accounting`'s unrealized and realized gains and losses.
#include <utility>

#include "accounting_gains.hpp"
#include "query.hpp"
#include "session.hpp"

namespace orvik::py {

namespace {

PyObject* accounting_unrealized(PyObject* self, PyObject* args, PyObject* kwargs) {
  static const Params<1> params{"Accounting.unrealized_gains_and_loses()", {"account"}};
  return account_query(self, args, kwargs, params,
                       [](Sdk& sdk, models::Account a) { return sdk.unrealized_gains_and_loses(std::move(a)); });
}

PyObject* accounting_realized(PyObject* self, PyObject* args, PyObject* kwargs) {
  static const Params<1> params{"Accounting.realized_gains_and_loses()", {"account"}};
  return account_query(self, args, kwargs, params,
                       [](Sdk& sdk, models::Account a) { return sdk.realized_gains_and_loses(std::move(a)); });
}

PyObject* accounting_realized_summary(PyObject* self, PyObject* args, PyObject* kwargs) {
  static const Params<1> params{"Accounting.realized_gains_and_loses_summary()", {"account"}};
  return account_query(self, args, kwargs, params,
                       [](Sdk& sdk, models::Account a) { return sdk.realized_gains_and_loses_summary(std::move(a)); });
}

constexpr const char* kUnrealizedDoc =
    "unrealized_gains_and_loses($self, account)\n--\n\n"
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

constexpr const char* kRealizedDoc =
    "realized_gains_and_loses($self, account)\n--\n\n"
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

constexpr const char* kRealizedSummaryDoc =
    "realized_gains_and_loses_summary($self, account)\n--\n\n"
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

}  // namespace

void define_gains_methods(TypeBuilder& b) {
  b.method("unrealized_gains_and_loses", with_keywords(&accounting_unrealized), kArgs, kUnrealizedDoc);
  b.method("realized_gains_and_loses", with_keywords(&accounting_realized), kArgs, kRealizedDoc);
  b.method("realized_gains_and_loses_summary", with_keywords(&accounting_realized_summary), kArgs,
           kRealizedSummaryDoc);
}

}  // namespace orvik::py
