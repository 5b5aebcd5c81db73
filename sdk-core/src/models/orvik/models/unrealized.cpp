/*
 * Reads the unrealized lines found at a fixed path inside the positions member into
 * UnrealizedData. A missing path gives an empty-response error, and a reading failure gives a
 * parse error.
 */
#include "orvik/models/unrealized.hpp"

#include "orvik/base/error.hpp"

namespace orvik::models {

Result<std::vector<UnrealizedData>> parse_unrealized_list(std::optional<json::Tree> positions) {
  if (!positions) return SdkError::empty_target_response();
  Value* list = find_at(**positions, Value::json_pointer("/XBBASLDRS/0/XBBASSETS/XBBASSETS"));
  if (list == nullptr) return SdkError::empty_target_response();
  auto lines = read_list<UnrealizedData>(std::move(*list));
  if (!lines) return SdkError::response_parse_error(lines.error().display());
  return lines;
}

}  // namespace orvik::models
