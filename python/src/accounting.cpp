// The `Accounting` class: account queries on a session share.
#include "session.hpp"

namespace orvik::py {

void PyClass<AccountingValue>::define(TypeBuilder& b) {
  b.doc("Stock account data query\n\nFunction include : inventories(), realized_gains_and_loses(), maintenance().....etc");
}

}  // namespace orvik::py
