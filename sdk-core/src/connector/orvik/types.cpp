#include "orvik/types.hpp"

#include "orvik/base/error.hpp"

namespace orvik {

using json::Value;

namespace {

// What reading R looks at in `v`, copied: of an object the members R
// declares, of an array its elements, each as models::scalar_copy. R's
// fields are scalars (or unused), so it reads alike; copied whole, a header
// or status block stuffed with values would double what its message costs.
// Made of received data, it is a tree of its own.
template <class R>
json::Tree readable_copy(const Value& v) {
  if (v.is_array()) {
    json::Tree out(Value::array());
    for (const Value& e : v) out->push_back(models::scalar_copy(e));
    return out;
  }
  if (!v.is_object()) return Value(v);
  json::Tree out(Value::object());
  models::for_each_field<R>([&](const auto& f, std::size_t) {
    const std::string key(f.key);
    if (auto it = v.find(key); !key.empty() && it != v.end()) (*out)[key] = models::scalar_copy(*it);
    return true;
  });
  return out;
}

}  // namespace

bool ta_status_is_error(const TAStatus& status) {
  if (status.code != 0) return true;
  if (!status.erro) return false;
  return *status.erro != "0";
}

Result<json::Tree> check_response(json::Tree reply) {
  Value& r = *reply;
  if (r.is_object()) {
    auto sys = r.find("TASystem");
    if (sys != r.end() && sys->is_object()) {
      auto oprn = sys->find("oprn");
      if (oprn != sys->end() && oprn->is_string() && oprn->get_ref<const std::string&>() == "BatXBFTXOrd") {
        return reply;
      }
    }
  }
  if (!r.is_object() || !r.contains("TAStatus")) return reply;
  auto status = models::read_record<TAStatus>(readable_copy<TAStatus>(r["TAStatus"]));
  // A status block that cannot be read is no proof of success.
  if (!status) return SdkError::response_error(status.error().display());
  if (ta_status_is_error(status.value())) return SdkError::response_error(status->cause.value_or(""));
  return reply;
}

namespace {

// False when `header` is an object without a member that R requires: reading
// it as R would fail, so the copy to read from is not made.
template <class R>
bool may_read_as(const Value& header) {
  if (!header.is_object()) return true;
  bool all = true;
  models::for_each_field<R>([&](const auto& f, std::size_t) {
    if (!f.key.empty() && f.presence == models::Presence::Required && !header.contains(std::string(f.key))) {
      all = false;
    }
    return all;
  });
  return all;
}

// The header read as a reply's; `id`, when given, stands for its
// `_requestID` member.
Result<ResponseHeader> read_reply_header(const Value& header, const std::string* id = nullptr) {
  json::Tree copy = readable_copy<ResponseHeader>(header);
  if (id != nullptr && copy->is_object()) (*copy)[std::string(kRequestId)] = *id;
  return models::read_record<ResponseHeader>(std::move(copy));
}

// True when the header names its call more than once and would read as a
// reply's if it named it once, with one of the texts it gives.
bool reply_but_for_its_ids(const Value& header, const json::KeyMembers& ids) {
  return ids.count > 1 && !ids.texts.empty() && read_reply_header(header, &ids.texts.front()).ok();
}

// The calls a header that is neither a reply's nor a push's names in its
// own text `_requestID` members, with why it is no reply's.
std::optional<UnreadReply> unread_reply_of(const Value& header, json::KeyMembers ids) {
  if (ids.texts.empty()) return std::nullopt;
  std::string why;
  if (ids.count > 1) {
    why = models::duplicate_field(kRequestId).display();
  } else if (auto read = read_reply_header(header); !read) {
    why = read.error().display();
  }
  return UnreadReply{std::move(ids.texts), std::move(why)};
}

// An order notice's kind by its `_oxtp`: a new order, or a change of one.
IncomingMessage::Kind order_notice_kind(std::int64_t oxtp) {
  return (oxtp == 0 || oxtp == 10 || oxtp == 90) ? IncomingMessage::Kind::Order : IncomingMessage::Kind::OrderChanged;
}

constexpr std::string_view kOrderTopic = "XBFTXORD";
// The longest text of a 64-bit integer: "-9223372036854775808".
constexpr std::size_t kLongestCode = 20;
constexpr std::string_view kFillTopic = "XBFTXFIL";

// The part of a notice's topic that names it: what follows its last dot.
std::optional<std::string_view> topic_of(std::string_view source) {
  const auto dot = source.rfind('.');
  if (dot == std::string_view::npos) return std::nullopt;
  return source.substr(dot + 1);
}

// An order notice's kind by its body's `_oxtp` as it stands in the text;
// none when it is not there or cannot be read as a code.
std::optional<IncomingMessage::Kind> order_kind_in_text(std::string_view body) {
  // Only a short number can be a code; anything longer is not read.
  const auto oxtp = json::last_member_text(body, "_oxtp");
  if (!oxtp || oxtp->size() > kLongestCode) return std::nullopt;
  auto value = json::parse(*oxtp);
  if (!value) return std::nullopt;
  auto code = models::I64::read(std::move(**value));
  if (!code) return std::nullopt;
  return order_notice_kind(code.value());
}

// A notice of an order or fill topic whose body cannot be read: it still
// reaches its callback, with `why` and no record. An order notice goes by
// its `_oxtp` where the text tells it, as a new order's where it does not.
std::optional<IncomingMessage> unreadable_notice(std::string_view topic_source, std::string_view body,
                                                 std::string why) {
  const auto topic = topic_of(topic_source);
  if (!topic || (*topic != kOrderTopic && *topic != kFillTopic)) return std::nullopt;
  IncomingMessage msg{IncomingMessage::Kind::Filled, {}, {}, std::nullopt, std::nullopt, std::move(why)};
  if (*topic == kOrderTopic) msg.kind = order_kind_in_text(body).value_or(IncomingMessage::Kind::Order);
  return msg;
}

}  // namespace

Result<IncomingMessage> classify_incoming_message(std::string_view text) {
  // The header's own ids, read off the text: the parsed header keeps one of
  // duplicates, and a header that cannot be parsed has none.
  json::KeyMembers ids = json::key_members(text, kRequestId);
  auto header = json::parse_first(text);
  if (!header) {
    // Whatever breaks the header, the calls it names are told.
    std::optional<UnreadReply> unread;
    if (!ids.texts.empty()) unread = UnreadReply{std::move(ids.texts), header.error().display()};
    return ClassifyError(header.error().display(), std::move(unread));
  }
  const std::string_view rest = header->rest;

  // The first header form that reads wins.
  enum class Form { Response, Notify, System, Other };
  std::optional<Form> form;
  std::string request_id, topic_source;
  std::optional<UnreadReply> unread;
  const Value& hv = *header->value;
  // A header that names its call twice is no reply's, as a record with a
  // field given twice is unreadable. When it is a reply's but for that, it
  // is no other form's either: the calls it names get its fault rather than
  // waiting on.
  const bool reply_named_twice = reply_but_for_its_ids(hv, ids);
  if (ids.count < 2 && may_read_as<ResponseHeader>(hv)) {
    if (auto r = read_reply_header(hv)) {
      form = Form::Response;
      request_id = std::move(r->_requestID);
    }
  }
  if (!form && !reply_named_twice && may_read_as<NotifyHeader>(hv)) {
    if (auto n = models::read_record<NotifyHeader>(readable_copy<NotifyHeader>(hv))) {
      form = Form::Notify;
      topic_source = std::move(n->_t);
    }
  }
  if (!form && !reply_named_twice && may_read_as<SystemHeader>(hv) &&
      models::read_record<SystemHeader>(readable_copy<SystemHeader>(hv))) {
    form = Form::System;
  }
  // Neither a reply nor a push: a call it names has its reply, unreadable.
  if (!form) unread = unread_reply_of(hv, std::move(ids));
  if (!form && models::read_record<Header>(std::move(header->value))) form = Form::Other;
  if (!form) return ClassifyError("data did not match any variant of untagged enum Headers", std::move(unread));

  // The header's values count towards the message's bound.
  auto body = json::parse_first(rest, header->values);
  if (!body) {
    if (*form == Form::Response) unread = UnreadReply{{std::move(request_id)}, body.error().display()};
    if (*form == Form::Notify) {
      if (auto notice = unreadable_notice(topic_source, rest, body.error().display())) return std::move(*notice);
    }
    return ClassifyError(body.error().display(), std::move(unread));
  }
  IncomingMessage msg{IncomingMessage::Kind::Unrecognised, {}, json::ReceivedBody(std::move(body->value), rest.size()),
                      std::nullopt, std::move(unread)};
  switch (*form) {
    case Form::Response:
      msg.kind = IncomingMessage::Kind::MethodResponse;
      msg.request_id = std::move(request_id);
      return msg;
    case Form::System:
      msg.kind = IncomingMessage::Kind::System;
      return msg;
    case Form::Other:
      return msg;
    case Form::Notify:
      break;
  }
  const auto found = topic_of(topic_source);
  if (!found) return ClassifyError("notice topic without a dot");
  const std::string_view topic = *found;
  if (topic == kOrderTopic) {
    const Value* oxtp = nullptr;
    if (msg.body->is_object()) {
      auto it = msg.body->find("_oxtp");
      if (it != msg.body->end()) oxtp = &*it;
    }
    // A notice whose kind cannot be read still reaches on_order, with why.
    msg.kind = IncomingMessage::Kind::Order;
    if (oxtp == nullptr) {
      msg.unreadable = "order notice without _oxtp";
    } else if (auto code = models::I64::read(models::scalar_copy(*oxtp)); !code) {
      msg.unreadable = code.error().display();
    } else {
      msg.kind = order_notice_kind(code.value());
    }
    if (msg.unreadable) msg.body = json::ReceivedBody();
  } else if (topic == kFillTopic) {
    msg.kind = IncomingMessage::Kind::Filled;
  } else if (topic == "NGCCALND") {
    auto cal = models::read_record<models::Calendar>(msg.body.take());
    if (!cal) return ClassifyError(cal.error().display());
    msg.kind = IncomingMessage::Kind::Calendar;
    msg.calendar = std::move(cal.value());
  } else {
    msg.kind = IncomingMessage::Kind::UnhandledNotify;
  }
  return msg;
}

std::optional<IncomingMessage::Kind> notice_kind_of(std::string_view text) {
  // A header that names a call is a reply's; a notice's has its texts.
  if (json::key_members(text, kRequestId).count != 0) return std::nullopt;
  const auto one_text = [&](std::string_view key) -> std::optional<std::string> {
    json::KeyMembers found = json::key_members(text, key);
    if (found.count != 1 || found.texts.size() != 1) return std::nullopt;
    return std::move(found.texts.front());
  };
  const std::optional<std::string> source = one_text("_t");
  if (!source || !one_text("_c") || !one_text("U")) return std::nullopt;
  const auto topic = topic_of(*source);
  if (topic == kFillTopic) return IncomingMessage::Kind::Filled;
  if (topic != kOrderTopic) return std::nullopt;
  return order_kind_in_text(json::after_first_value(text)).value_or(IncomingMessage::Kind::Order);
}

}  // namespace orvik
