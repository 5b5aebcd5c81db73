#pragma once
// A body received from the server. A body may be a tree of millions of
// values, and a log line of it, its controls escaped, six times its text:
// the two are never held together. Every line that shows a received body is
// made here, one way: its compact text is written while the tree is there,
// the tree is freed, and only then are its secrets hidden and the line made.
// Nothing else turns a ReceivedBody into text.
#include <cstddef>
#include <string>
#include <string_view>
#include <utility>

#include "util/error.hpp"
#include "util/json_tree.hpp"

namespace orvik::json {

// How log lines show a received body, as the layer that reads and masks
// received text gives it.
struct BodyLines {
  // Hides the secrets of a received text; none: the text is shown as it is.
  std::string (*hide)(std::string_view);
  // Reads a text into a tree as received text is read: a body's compact
  // text reads back as the same tree.
  Result<Tree> (*read)(std::string_view);
};

class ReceivedBody {
 public:
  ReceivedBody() noexcept = default;
  // `text_size`: that of the text it was read from, near which its compact
  // text lies, so that it is written without growing.
  ReceivedBody(Tree tree, std::size_t text_size = 0) noexcept  // NOLINT: a tree is taken over implicitly
      : tree_(std::move(tree)), text_size_(text_size) {}
  ReceivedBody(Value&& v, std::size_t text_size = 0) noexcept  // NOLINT: as a Tree does
      : tree_(std::move(v)), text_size_(text_size) {}

  Value& operator*() noexcept { return *tree_; }
  const Value& operator*() const noexcept { return *tree_; }
  Value* operator->() noexcept { return &*tree_; }
  const Value* operator->() const noexcept { return &*tree_; }

  // Hands the tree on; a line of it needs its text written first (`written`).
  Tree take() noexcept { return std::move(tree_); }

  // Its log line; the tree is gone after.
  std::string shown_freed(const BodyLines& lines);

  // Hands its log line to `show`, then reads the tree back from the compact
  // text the line was made of: for a body that goes on after its line (a
  // reply to its call). No tree lives while the line does. A reading that
  // fails leaves the body null and gives its error.
  template <class Show>
  Result<void> show_kept(const BodyLines& lines, Show&& show) {
    std::string text = compact_freed();
    // Not through `hidden`, which would take a copy of the text kept.
    if (lines.hide == nullptr) {
      show(std::as_const(text));
    } else {
      show(lines.hide(text));
    }
    return read_back(lines, text);
  }

  // Its compact text, written while the tree is there, that makes a line
  // only once the tree is gone: for a body read into a record first.
  class Written {
   public:
    // `body`, what is left of its tree, is freed first.
    std::string shown(ReceivedBody& body, const BodyLines& lines) &&;

   private:
    friend class ReceivedBody;
    explicit Written(std::string text) : text_(std::move(text)) {}
    std::string text_;
  };
  Written written() const { return Written(compact(*tree_, text_size_)); }

 private:
  std::string compact_freed();
  static std::string hidden(std::string text, const BodyLines& lines);
  Result<void> read_back(const BodyLines& lines, const std::string& text);

  Tree tree_;
  std::size_t text_size_ = 0;
};

}  // namespace orvik::json
