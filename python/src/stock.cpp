// The `Stock` class: order entry and stock queries on a session share.
#include "session.hpp"

namespace orvik::py {

void PyClass<StockValue>::define(TypeBuilder& b) {
  b.doc("Stock trading function\n\nFunction include : place_order() ,  modify_price(), cancel_order() \xE2\x80\xA6" "etc");
}

}  // namespace orvik::py
