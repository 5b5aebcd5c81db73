// The `Accounting` class: account queries on a session share.
#include <string>
#include <utility>

#include "accounting_gains.hpp"
#include "query.hpp"
#include "session.hpp"

namespace orvik::py {

namespace {

using AccountingClass = Class<AccountingValue>;

constexpr int kArgs = METH_VARARGS | METH_KEYWORDS;

template <class F>
PyCFunction with_keywords(F* fn) {
  return reinterpret_cast<PyCFunction>(reinterpret_cast<void (*)()>(fn));
}

PyObject* accounting_query_settlement(PyObject* self, PyObject* args, PyObject* kwargs) {
  return entry([&] {
    static const Params<2> params{"Accounting.query_settlement()", {"account", "range"}};
    const auto a = params.bind(args, kwargs);
    auto accounting = AccountingClass::borrow(self);
    models::Account account = extract_clone<models::Account>(a[0], "account");
    std::string range = extract_str(a[1], "range");
    return query_result(run_query(accounting->sdk, [&](Sdk& sdk) {
      return sdk.query_settlement(std::move(account), std::move(range));
    }));
  });
}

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

}  // namespace

void PyClass<AccountingValue>::define(TypeBuilder& b) {
  b.doc("Stock account data query\n\nFunction include : inventories(), realized_gains_and_loses(), maintenance().....etc");
  define_gains_methods(b);
  b.method("query_settlement", with_keywords(&accounting_query_settlement), kArgs, kQuerySettlementDoc);
}

}  // namespace orvik::py
