#pragma once
// Received JSON lives in a Tree. The JSON library's own teardown sets aside
// room for the elements of each container it frees, which may not be there
// once memory has run out, and a destructor that throws ends the process.
// A Tree frees what it holds asking for no memory, however its scope ends,
// so whatever holds received data, and wherever it lets go of it, holds a
// Tree (or a reference into one), never a json::Value of its own.
#include <cstddef>
#include <string>
#include <utility>

#include <nlohmann/json.hpp>

namespace orvik::json {

using Value = nlohmann::json;

// Frees what `v` holds and leaves null, asking for no memory. Recursive, as
// deep as the tree: one the reader built is no deeper than its bound.
void free_tree(Value& v) noexcept;

class Tree {
 public:
  Tree() noexcept = default;
  // Takes `v`'s value over, leaving null.
  Tree(Value&& v) noexcept : v_(std::move(v)) {}  // NOLINT: taking a value over is implicit on purpose
  Tree(Tree&& o) noexcept : v_(std::move(o.v_)) {}
  Tree& operator=(Tree&& o) noexcept {
    if (this != &o) {
      free_tree(v_);
      v_ = std::move(o.v_);
    }
    return *this;
  }
  // Copies would be made and freed the library's way.
  Tree(const Tree&) = delete;
  Tree& operator=(const Tree&) = delete;
  ~Tree() { free_tree(v_); }

  Value& operator*() noexcept { return v_; }
  const Value& operator*() const noexcept { return v_; }
  Value* operator->() noexcept { return &v_; }
  const Value* operator->() const noexcept { return &v_; }

 private:
  Value v_;
};

// The compact text: no whitespace, keys in byte order, raw UTF-8.
std::string compact(const Value& v);
// The same, its room for `size` bytes taken at once: a text near that size
// (the one it was read from, say) is written without growing, and so
// without a copy twice its size beside the tree.
std::string compact(const Value& v, std::size_t size);

// The value at `sub`, inside a tree, taken over into a tree of its own.
inline Tree take(Value& sub) noexcept { return Tree(std::move(sub)); }

}  // namespace orvik::json
