// The `Accounting` class: account queries on a session share.
#include <string>
#include <utility>

#include "accounting_gains.hpp"
#include "query.hpp"
#include "session.hpp"

namespace orvik::py {

namespace {

// Binds two arguments, by position or by keyword, then hands the account and range to the
// session's SDK inside `run_query`; the lambda captures both by reference and moves them into the
// call, so it must run at most once.
PyObject* accounting_query_settlement(PyObject* self, PyObject* args, PyObject* kwargs) {
  return entry([&] {
    // Static, so the parameter table is built on the first call and shared by every later one; the
    // names here are the keywords Python callers may use.
    static const Params<2> params{"Accounting.query_settlement()", {"account", "range"}};
    const auto a = params.bind(args, kwargs);
    auto accounting = AccountingClass::borrow(self);
    // A clone of the Account, which the query then consumes by move.
    models::Account account = extract_clone<models::Account>(a[0], "account");
    // The range is passed on unchecked: the doc names `0d` and `3d` as valid, and any other text
    // reaches the SDK as it is.
    std::string range = extract_str(a[1], "range");
    // `query_result` builds the value returned to Python from what `run_query` gives back.
    return query_result(run_query(accounting->sdk, [&](Sdk& sdk) {
      return sdk.query_settlement(std::move(account), std::move(range));
    }));
  });
}

// The first line, followed by `--` and a blank line, is CPython's text-signature form, from which
// `inspect.signature` reads the parameters; `$self` marks the bound instance and is left out of
// the shown signature.
constexpr const char* kQuerySettlementDoc =
    "query_settlement($self, account, range)\n--\n\n"
    "Check account\xE2\x80\x99s settlement amount\n\n"
    "Args:\n"
    "    account ( Account ) : the account to ask about\n"
    "    range ( str ) : Time range , valid value `0d` and `3d`\n\n"
    "Return:\n"
    "    An object contains account settlement data\n\n"
    "Example:\n"
    "    result = sdk.accounting.query_settlement(account, \"0d\")\n"
    "    print(result)\n\n"
    "    Result {\n"
    "      is_success: True,\n"
    "      message: None,\n"
    "      data: SettlementData {\n"
    "        account: AccountRes {\n"
    "          branch_no: \"6460\",\n"
    "          account: \"9809789\",\n"
    "        },\n"
    "        details: [\n"
    "          Settlement {\n"
    "            date: \"20260102\",\n"
    "            settlement_date: \"20260106\",\n"
    "            buy_value: 580000,\n"
    "            buy_fee: 826,\n"
    "            buy_settlement: -580826,\n"
    "            buy_tax: 0,\n"
    "            sell_value: 0,\n"
    "            sell_fee: 0,\n"
    "            sell_settlement: 0,\n"
    "            sell_tax: 0,\n"
    "            total_bs_value: 580000,\n"
    "            total_fee: 826,\n"
    "            total_tax: 0,\n"
    "            total_settlement_amount: -580826,\n"
    "            currency: \"NTD\",\n"
    "          },\n"
    "        ],\n"
    "      }\n"
    "    }\n";

// The one-argument account queries share `account_query`, which binds the single `account`
// parameter and runs the given lambda; query_settlement binds by hand because it also takes
// `range`.
PyObject* accounting_maintenance(PyObject* self, PyObject* args, PyObject* kwargs) {
  static const Params<1> params{"Accounting.maintenance()", {"account"}};
  return account_query(self, args, kwargs, params,
                       [](Sdk& sdk, models::Account account) { return sdk.maintenance(std::move(account)); });
}

// Same shape as maintenance; only the SDK call and the name in the parameter table differ.
PyObject* accounting_inventories(PyObject* self, PyObject* args, PyObject* kwargs) {
  static const Params<1> params{"Accounting.inventories()", {"account"}};
  return account_query(self, args, kwargs, params,
                       [](Sdk& sdk, models::Account account) { return sdk.inventories(std::move(account)); });
}

// Same shape again; the lambda takes the account by value and moves it into the SDK call.
PyObject* accounting_bank_remain(PyObject* self, PyObject* args, PyObject* kwargs) {
  static const Params<1> params{"Accounting.bank_remain()", {"account"}};
  return account_query(self, args, kwargs, params,
                       [](Sdk& sdk, models::Account account) { return sdk.bank_remain(std::move(account)); });
}

// Becomes the `__doc__` of Accounting.maintenance through the registration in define below, with
// the same signature header as the settlement doc.
constexpr const char* kMaintenanceDoc =
    "maintenance($self, account)\n--\n\n"
    "Check account\xE2\x80\x99s maintenance data\n\n"
    "Args:\n"
    "    account ( Account ) : the account to ask about\n\n"
    "Return:\n"
    "    An object contains account maintenance information and inventory maintenance data\n\n"
    "Example:\n"
    "    result = sdk.accounting.maintenance(account)\n"
    "    print(result)\n\n"
    "    Result {\n"
    "      is_success: True,\n"
    "      message: None,\n"
    "      data: MaintenanceData {\n"
    "        date: \"20260102\",\n"
    "        branch_no: \"6460\",\n"
    "        account: \"9809789\",\n"
    "        maintenance_summary: MaintenanceSummary {\n"
    "          margin_value: 195000,\n"
    "          shortsell_value: 0,\n"
    "          shortsell_margin: None,\n"
    "          collateral: None,\n"
    "          margin_loan_amt: 117000,\n"
    "          maintenance_ratio: 166.67,\n"
    "        },\n"
    "        maintenance_detail: [\n"
    "          MaintenanceSummary {\n"
    "            stock_no: \"2330\",\n"
    "            order_no: \"A0001\",\n"
    "            order_type: Margin,\n"
    "            quantity: 1000,\n"
    "            price: 195,\n"
    "            cost_price: 190,\n"
    "            shortsell_margin: None,\n"
    "            collateral: None,\n"
    "            margin_loan_amt: 117000,\n"
    "            maintenance_ratio: 166.67,\n"
    "            collateral_interest: None,\n"
    "            margin_interest: 12,\n"
    "            shortsell_interest: None,\n"
    "          },\n"
    "        ],\n"
    "      }\n"
    "    }\n";

// In the example, today_qty 3000 equals lastday_qty 2000 plus buy_filled_qty 1000, with nothing
// sold.
constexpr const char* kInventoriesDoc =
    "inventories($self, account)\n--\n\n"
    "Check your inventories data and transactions record\n\n"
    "Args:\n"
    "    account ( Account ) : the account to ask about\n\n"
    "Return:\n"
    "    A list contains one or more inventory objects\n\n"
    "Example:\n"
    "    result = sdk.accounting.inventories(account)\n"
    "    print(result)\n\n"
    "    Result {\n"
    "      is_success: True,\n"
    "      message: None,\n"
    "      data: [\n"
    "        Inventory {\n"
    "          date: \"20260102\",\n"
    "          account: \"9809789\",\n"
    "          branch_no: \"6460\",\n"
    "          stock_no: \"2330\",\n"
    "          order_type: Stock,\n"
    "          lastday_qty: 2000,\n"
    "          buy_qty: 1000,\n"
    "          buy_filled_qty: 1000,\n"
    "          buy_value: 580000,\n"
    "          today_qty: 3000,\n"
    "          tradable_qty: 3000,\n"
    "          sell_qty: 0,\n"
    "          sell_filled_qty: 0,\n"
    "          sell_value: 0,\n"
    "          odd: InventoryOdd {\n"
    "            lastday_qty: 0,\n"
    "            buy_qty: 0,\n"
    "            buy_filled_qty: 0,\n"
    "            buy_value: 0,\n"
    "            today_qty: 0,\n"
    "            tradable_qty: 0,\n"
    "            sell_qty: 0,\n"
    "            sell_filled_qty: 0,\n"
    "            sell_value: 0,\n"
    "          },\n"
    "        },\n"
    "      ]\n"
    "    }\n";

// Bound through `account_query` like the other one-argument queries; the example's
// available_balance sits below its balance.
constexpr const char* kBankRemainDoc =
    "bank_remain($self, account)\n--\n\n"
    "Query bank remains balance\n\n"
    "Args:\n"
    "    account ( Account ) : the account to ask about\n\n"
    "Return:\n"
    "    An object contains bank remains balance  data\n\n"
    "Example:\n"
    "    result = sdk.accounting.bank_remain(account)\n"
    "    print(result)\n\n"
    "    Result {\n"
    "      is_success: True,\n"
    "      message: None,\n"
    "      data: BankRemain {\n"
    "        branch_no: \"6460\",\n"
    "        account: \"9809789\",\n"
    "        currency: \"TWD\",\n"
    "        balance: 1000000,\n"
    "        available_balance: 420000,\n"
    "      }\n"
    "    }\n";

}  // namespace

// Registers the Python-visible methods on the Accounting class: the three gains methods from
// accounting_gains.cpp come first, then the four defined here, each wrapped by `with_keywords` so
// that keyword arguments reach the Params binding.
void PyClass<AccountingValue>::define(TypeBuilder& b) {
  // The class docstring names only some of the methods, by way of example.
  b.doc("Stock account data query\n\nFunction include : inventories(), realized_gains_and_loses(), maintenance().....etc");
  define_gains_methods(b);
  b.method("query_settlement", with_keywords(&accounting_query_settlement), kArgs, kQuerySettlementDoc);
  b.method("maintenance", with_keywords(&accounting_maintenance), kArgs, kMaintenanceDoc);
  b.method("inventories", with_keywords(&accounting_inventories), kArgs, kInventoriesDoc);
  b.method("bank_remain", with_keywords(&accounting_bank_remain), kArgs, kBankRemainDoc);
}

}  // namespace orvik::py
