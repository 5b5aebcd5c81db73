/*
 * Reads holding lines from a flat reply object. Its entries are sorted into three objects, one per
 * field table (the line's own keys, the board-lot keys and the odd-lot keys). Each object is read
 * with read_record, and the results are joined into one Inventory. The board-lot figures become
 * plain members of the line and the odd-lot ones its odd block. inventories_from_json finds the
 * list of lines in the reply and runs read_inventory on each.
 */
#include "orvik/models/inventory.hpp"

#include "orvik/base/error.hpp"

namespace orvik::models {
namespace {

// The line's own keys.
struct InventoryHead {
  std::string date;
  std::string ptid;
  std::string comp;
  std::string symb;
  OrderType fsno = OrderType::Stock;
};

// The board-lot figures, under keys of their own.
struct InventoryStock : InventoryOdd {};

}  // namespace

template <>
struct Record<InventoryHead> {
  using R = InventoryHead;
  static constexpr std::string_view name = "InventoryInner";
  static constexpr auto fields =
      std::make_tuple(field<Text>("date", &R::date), field<Text>("ptid", &R::ptid),
                      field<NumberAsText>("comp", &R::comp), field<Text>("symb", &R::symb),
                      field<Enum<OrderType>>("fsno", &R::fsno));
};

template <>
struct Record<InventoryStock> {
  using R = InventoryOdd;  // the same nine figures
  static constexpr std::string_view name = "InventoryStock";
  static constexpr auto fields = std::make_tuple(
      field<I32>("fsda", &R::lastday_qty), field<I32>("fsdo", &R::buy_qty), field<I32>("fsdr", &R::buy_filled_qty),
      field<I32>("fsdm", &R::buy_value), field<I32>("fsdz", &R::today_qty), field<I32>("fsca", &R::tradable_qty),
      field<I32>("fsco", &R::sell_qty), field<I32>("fscr", &R::sell_filled_qty), field<I32>("fscm", &R::sell_value));
};

namespace {

template <class R>
bool has_key(std::string_view key) {
  bool found = false;
  // Returning false on a match ends the walk; found holds only the latest comparison, so the early
  // stop is what keeps a match.
  for_each_field<R>([&](const auto& f, std::size_t) {
    found = f.key == key;
    return !found;
  });
  return found;
}

}  // namespace

Result<Inventory> read_inventory(Value&& v) {
  if (!v.is_object()) return invalid_type(v, "struct InventoryInner");
  // Sort the flat object's entries to their parts; the rest is dropped.
  json::Tree own(Value::object());
  json::Tree stock(Value::object());
  json::Tree odd(Value::object());
  for (auto it = v.begin(); it != v.end(); ++it) {
    const std::string& key = it.key();
    // The tables are asked in this order, so a key declared in more than one would go to the
    // first; for example "fsda" goes to the board-lot part and "fsde" to the odd-lot part.
    Value* part = has_key<InventoryHead>(key)    ? &*own
                  : has_key<InventoryStock>(key) ? &*stock
                  : has_key<InventoryOdd>(key)   ? &*odd
                                                 : nullptr;
    if (part == nullptr) continue;
    // Its place first: an entry moved out before its place is made would be
    // freed the JSON library's way if making the place ran out of memory.
    Value& place = (*part)[key];
    place = std::move(it.value());
  }
  auto head = read_record<InventoryHead>(std::move(own));
  if (!head) return head.error();
  auto board = read_record<InventoryStock>(std::move(stock));
  if (!board) return board.error();
  // Read even for a line that is not a plain stock holding, so a bad odd-lot value fails that line
  // too, though its figures are zeroed below.
  auto odd_lots = read_record<InventoryOdd>(std::move(odd));
  if (!odd_lots) return odd_lots.error();

  InventoryHead& h = head.value();
  // read_record<InventoryStock> gives an InventoryStock, viewed here through its InventoryOdd
  // base.
  const InventoryOdd& b = board.value();
  Inventory line{
      .date = std::move(h.date),
      .account = std::move(h.ptid),
      .branch_no = std::move(h.comp),
      .stock_no = std::move(h.symb),
      .order_type = h.fsno,
      .lastday_qty = b.lastday_qty,
      .buy_qty = b.buy_qty,
      .buy_filled_qty = b.buy_filled_qty,
      .buy_value = b.buy_value,
      .today_qty = b.today_qty,
      .tradable_qty = b.tradable_qty,
      .sell_qty = b.sell_qty,
      .sell_filled_qty = b.sell_filled_qty,
      .sell_value = b.sell_value,
      .odd = odd_lots.value(),
  };
  // Only a plain stock holding has odd lots of its own.
  if (line.order_type != OrderType::Stock) line.odd = InventoryOdd{};
  return line;
}

Result<std::vector<Inventory>> inventories_from_json(std::optional<json::Tree> accounts) {
  if (!accounts) return std::vector<Inventory>{};
  Value* lines = find_at(**accounts, Value::json_pointer("/XBBACCFSS/XBBACCFSS"));
  if (lines == nullptr) return std::vector<Inventory>{};
  // One unreadable line ends the whole list; its error text is kept inside a ResponseParseError.
  auto out = read_list_with<Inventory>(std::move(*lines), read_inventory);
  if (!out) return SdkError::response_parse_error(out.error().display());
  return out;
}

}  // namespace orvik::models
