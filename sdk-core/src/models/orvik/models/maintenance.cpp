/*
 * Builds the maintenance data from the reply's block. The date, account and branch are each taken
 * from the block when present, otherwise from today's date or the caller's defaults. The position
 * lines are read when present, and the summary is read last from the whole block, so errors come
 * in that order.
 */
#include "orvik/models/maintenance.hpp"

#include "orvik/models/query.hpp"
#include "orvik/base/error.hpp"

namespace orvik::models {
namespace {

Error parse_error(const Error& e) { return SdkError::response_parse_error(e.display()); }

Value* at(Value& block, const char* pointer) { return find_at(block, Value::json_pointer(pointer)); }

}  // namespace

Result<MaintenanceData> maintenance_data_from_json(std::optional<json::Tree> block, std::string default_account,
                                                   std::string default_branch) {
  if (!block) return SdkError::empty_target_response();
  MaintenanceData data;

  if (const Value* date = at(**block, "/scvd")) {
    auto text = Text::read(scalar_copy(*date));
    if (!text) return parse_error(text.error());
    data.date = std::move(text.value());
  } else {
    data.date = local_date();
  }
  if (const Value* ptid = at(**block, "/ptid")) {
    auto text = Text::read(scalar_copy(*ptid));
    if (!text) return parse_error(text.error());
    data.account = std::move(text.value());
  } else {
    data.account = std::move(default_account);
  }
  if (const Value* comp = at(**block, "/comp")) {
    // The branch is read as an integer and written back in decimal, so 105 becomes "105".
    auto branch = I64::read(scalar_copy(*comp));
    if (!branch) return parse_error(branch.error());
    data.branch_no = std::to_string(branch.value());
  } else {
    data.branch_no = std::move(default_branch);
  }
  if (Value* lines = at(**block, "/XPXFSINSS/XPXFSINSS")) {
    // The lines are moved out before the block is read again for the summary, which is harmless
    // only while the summary declares no "XPXFSINSS" key.
    auto details = read_list<MaintenanceDetail>(std::move(*lines));
    if (!details) return parse_error(details.error());
    data.maintenance_detail = std::move(details.value());
  }
  // The summary declares none of the members taken above.
  auto summary = read_record<MaintenanceSummary>(std::move(*block));
  // The reader's reason is dropped here, unlike the errors above.
  if (!summary) return SdkError::maintenance_data_format();
  data.maintenance_summary = summary.value();
  return data;
}

}  // namespace orvik::models
