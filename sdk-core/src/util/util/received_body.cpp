/*
 * Writes a received body's compact text, frees the tree, and only then masks the text, so a tree
 * and its log line never live together; read_back rebuilds the tree from the unmasked text.
 */
#include "util/received_body.hpp"

namespace orvik::json {

std::string ReceivedBody::compact_freed() {
  std::string text = compact(*tree_, text_size_);
  tree_ = Tree();
  return text;
}

std::string ReceivedBody::hidden(std::string text, const BodyLines& lines) {
  if (lines.hide == nullptr) return text;
  return lines.hide(text);
}

Result<void> ReceivedBody::read_back(const BodyLines& lines, const std::string& text) {
  auto again = lines.read(text);
  if (!again) return again.error();
  tree_ = std::move(again.value());
  return {};
}

std::string ReceivedBody::shown_freed(const BodyLines& lines) { return hidden(compact_freed(), lines); }

std::string ReceivedBody::Written::shown(ReceivedBody& body, const BodyLines& lines) && {
  // Whatever remains of the tree is freed before the masked copy of the text is made.
  body.tree_ = Tree();
  return hidden(std::move(text_), lines);
}

}  // namespace orvik::json
