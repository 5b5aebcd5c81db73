/*
 * Formats the current local date as eight digits: year, month, day.
 */
#include "orvik/models/query.hpp"

#include <ctime>

namespace orvik::models {

std::string local_date() {
  std::time_t now = std::time(nullptr);
  std::tm local{};
  localtime_r(&now, &local);
  char buf[16];
  std::strftime(buf, sizeof buf, "%Y%m%d", &local);
  return buf;
}

}  // namespace orvik::models
