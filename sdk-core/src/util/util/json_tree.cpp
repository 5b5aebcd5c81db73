#include "util/json_tree.hpp"

namespace orvik::json {

void free_tree(Value& v) noexcept {
  // Children first: a container whose elements are all null frees without
  // setting room aside.
  if (v.is_array()) {
    auto& elements = v.get_ref<Value::array_t&>();
    for (Value& e : elements) free_tree(e);
    elements.clear();
  } else if (v.is_object()) {
    auto& members = v.get_ref<Value::object_t&>();
    for (auto& member : members) free_tree(member.second);
    members.clear();
  }
  v = nullptr;
}

std::string compact(const Value& v) { return v.dump(-1, ' ', false, Value::error_handler_t::replace); }

std::string compact(const Value& v, std::size_t size) {
  std::string out;
  out.reserve(size);
  // What dump does, into the room taken.
  nlohmann::detail::serializer<Value> writer(nlohmann::detail::output_adapter<char, std::string>(out), ' ',
                                             Value::error_handler_t::replace);
  writer.dump(v, false, false, 0);
  return out;
}

}  // namespace orvik::json
