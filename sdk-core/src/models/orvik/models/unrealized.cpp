#include "orvik/models/unrealized.hpp"

#include "orvik/base/error.hpp"

namespace orvik::models {

Result<std::vector<UnrealizedData>> parse_unrealized_list(const std::optional<Value>& positions) {
  if (!positions) return SdkError::empty_target_response();
  const Value* list = find_at(*positions, Value::json_pointer("/XBBASLDRS/0/XBBASSETS/XBBASSETS"));
  if (list == nullptr) return SdkError::empty_target_response();
  // Only the list is copied: the records take their values over.
  auto lines = read_list<UnrealizedData>(Value(*list));
  if (!lines) return SdkError::response_parse_error(lines.error().display());
  return lines;
}

}  // namespace orvik::models
