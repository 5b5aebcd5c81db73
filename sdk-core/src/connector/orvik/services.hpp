/*
 * Pairs each request record type with the operation code ("_oprn") and interface code ("_intf")
 * its header is sent with, as compile-time constants of a Service specialization. Several records
 * share one pair, so the header alone does not tell them apart; the body does.
 */
#pragma once
// The operation and interface codes each request record is sent with.
#include <string_view>

#include "orvik/models/auth.hpp"
#include "orvik/models/batch.hpp"
#include "orvik/models/modify.hpp"
#include "orvik/models/order.hpp"
#include "orvik/models/query.hpp"

namespace orvik {

// Only declared: naming Service for a record without a specialization below fails to compile.
template <class R>
struct Service;

// Expands to a full specialization; it is undefined after the list so it does not leak into
// includers.
#define ORVIK_SERVICE(R, OPR, INTF)                   \
  template <>                                         \
  struct Service<models::R> {                         \
    static constexpr std::string_view opr = OPR;      \
    static constexpr std::string_view intf = INTF;    \
  }

// The authentication calls give an empty intf, which build_request_header leaves out of the
// header.
ORVIK_SERVICE(AuthenticatePhase1, "AthMFAAUTHN", "");
ORVIK_SERVICE(AuthenticatePhase2, "AthMFAAUTHN", "");
ORVIK_SERVICE(DMAAuthenticate, "AthPWDAUTHN", "");
ORVIK_SERVICE(AuthEncrypt, "Ath3rdAUTHN", "");
ORVIK_SERVICE(RecoverEvent, "XCPRecover", "");
// Placing, cancelling and both modifications of a single order share one operation code.
ORVIK_SERVICE(Order, "SetXBFTXOrd", "ICPXBF");
ORVIK_SERVICE(CancelOrderRequest, "SetXBFTXOrd", "ICPXBF");
ORVIK_SERVICE(ModifyPrice, "SetXBFTXOrd", "ICPXBF");
ORVIK_SERVICE(ModifyQuantity, "SetXBFTXOrd", "ICPXBF");
// check_response hands back replies whose TASystem oprn is this code without reading their
// TAStatus.
ORVIK_SERVICE(BatchPlaceOrderRequest, "BatXBFTXOrd", "ICPXBF");
ORVIK_SERVICE(BatchCancelOrderRequest, "BatXBFTXOrd", "ICPXBF");
ORVIK_SERVICE(BatchModifyQuantityRequest, "BatXBFTXOrd", "ICPXBF");
ORVIK_SERVICE(BatchModifyPriceRequest, "BatXBFTXOrd", "ICPXBF");
ORVIK_SERVICE(BatchOrderListRequest, "BatXBFTXOrd", "ICPXBF");
ORVIK_SERVICE(BatchOrderDetailRequest, "BatXBFTXOrd", "ICPXBF");
ORVIK_SERVICE(InventoryRequest, "WktXBFTXAcc", "ICPXBF");
// Bank balance and unrealised profit share one operation code.
ORVIK_SERVICE(BankRemainRequest, "RepXBBASLDR", "ICPXBB");
ORVIK_SERVICE(UnrealizedProfit, "RepXBBASLDR", "ICPXBB");
ORVIK_SERVICE(RealizedProfit, "RepXBBOPLDR", "ICPXBB");
ORVIK_SERVICE(QuerySettlementsRequest, "RepXBBOPLDR", "ICPXBB");
ORVIK_SERVICE(MaintenanceNew, "MTMXPXFIAST", "XCPRAL");
ORVIK_SERVICE(MarginLoanQuota, "RepXBIFSINS", "ICPXBI");
ORVIK_SERVICE(OrderResultRequest, "GetXBFTXOrd", "ICPXBF");
ORVIK_SERVICE(OrderHistoryRequest, "GetXBFTXOrd", "ICPXBF");
ORVIK_SERVICE(DealtHistoryRequest, "GetXBFTXFIL", "ICPXBF");

#undef ORVIK_SERVICE

}  // namespace orvik
