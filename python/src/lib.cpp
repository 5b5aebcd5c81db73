// The extension module `_orvik_qel` and its session class `CoreSDK`.
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "callback.hpp"
#include "orvik/base/error.hpp"
#include "orvik/orvik_sdk/logger.hpp"
#include "orvik/orvik_sdk/sdk.hpp"
#include "orvik/base/settings.hpp"
#include "method.hpp"
#include "py.hpp"
#include "py_model.hpp"
#include "session.hpp"
#include "util/openssl_memory.hpp"

namespace orvik::py {

// Three shares of one session (its own and the templates of the `stock` and
// `accounting` objects) and the callbacks, shared with the listener thread.
struct CoreSdkValue {
  SdkHandle sdk;
  std::shared_ptr<CallbackSlots> callbacks;
  SdkHandle stock;
  SdkHandle accounting;
};

template <>
struct PyClass<CoreSdkValue> {
  static constexpr std::string_view name = "CoreSDK";
  static void define(TypeBuilder& b);
  // Runs with the interpreter lock held: the callables may go with the
  // slots, while the session shares are given up without it.
  static void release(CoreSdkValue& v) {
    // A session freed by the collector may sit in a cycle with its callbacks,
    // which the collector is tearing down; the release below lets go of the
    // interpreter lock, and the listener must not then call one of them.
    if (collecting() && v.callbacks) v.callbacks->clear();
    v.sdk.release_unlocked();
    v.callbacks.reset();
    v.stock.release_unlocked();
    v.accounting.release_unlocked();
  }
};

namespace {

// The session takes part in garbage collection through its callbacks: a
// callback that refers back to its session (through module globals, say)
// makes a cycle that must not keep the session and its connection alive.
// The listener thread shares the slots, but only ever uses them holding the
// interpreter lock, as the collector does.
int core_traverse(PyObject* self, visitproc visit, void* arg) {
  Py_VISIT(Py_TYPE(self));
  const CoreSdkValue& v = *Layout<CoreSdkValue>::value(self);
  return v.callbacks ? v.callbacks->traverse(visit, arg) : 0;
}

int core_clear(PyObject* self) {
  CoreSdkValue& v = *Layout<CoreSdkValue>::value(self);
  if (v.callbacks) v.callbacks->clear();
  return 0;
}


using CoreClass = Class<CoreSdkValue>;

PyObject* core_new(PyTypeObject* type, PyObject* args, PyObject* kwargs) {
  return entry([&] {
    static const Params<1> params{"CoreSDK.__new__()", {"url"}, 0};
    const auto a = params.bind(args, kwargs);
    const std::string url = given(a[0]) ? extract_str(a[0], "url") : std::string(settings::kDefaultServerUrl);

    Result<void> failure;
    bool exiting = false;
    CoreSdkValue value;
    PyInterpreterState* const interp = PyInterpreterState_Get();
    // Connecting waits on the network, beside the caller as a login's connect
    // does: Ctrl-C ends it, and the connect given up goes with the session.
    without_gil([&] {
      (void)init_logger(2);  // a second session keeps the first set-up
      auto [sender, receiver] = util::channel<CallbackMsg>();
      CallHost host(nullptr);
      util::WaitHostScope beside(&host);
      auto sdk = Sdk::create(std::string(settings::kSdkVersion), url, std::move(sender));
      if (!sdk) {
        failure = sdk.error();
        return;
      }
      SdkHandle handle(std::move(sdk.value()));
      auto slots = std::make_shared<CallbackSlots>();
      if (start_listener(std::move(receiver), slots, interp)) {
        value = CoreSdkValue{handle, std::move(slots), handle, handle};
      } else {
        exiting = true;
      }
    });
    raise_if_interrupted(failure);
    if (!failure) raise(PyExc_ValueError, sdk_error_from_any(failure.error()).display());
    if (exiting) raise(PyExc_RuntimeError, "the interpreter is exiting: no new session");
    try {
      return CoreClass::construct(type, std::move(value));
    } catch (...) {
      PyClass<CoreSdkValue>::release(value);
      throw;
    }
  });
}

template <Slot S>
constexpr const char* setter_name() {
  switch (S) {
    case Slot::Order: return "CoreSDK.set_on_order()";
    case Slot::OrderChanged: return "CoreSDK.set_on_order_changed()";
    case Slot::Filled: return "CoreSDK.set_on_filled()";
    case Slot::Event: return "CoreSDK.set_on_event()";
  }
  return "";
}

template <Slot S>
PyObject* core_set_callback(PyObject* self, PyObject* args, PyObject* kwargs) {
  return entry([&] {
    static const Params<1> params{setter_name<S>(), {"callback"}};
    const auto a = params.bind(args, kwargs);
    auto b = CoreClass::borrow(self);
    b->callbacks->set(S, a[0]);
    return none();
  });
}

PyObject* core_stock(PyObject* self, void*) {
  return entry([&] {
    auto b = CoreClass::borrow(self);
    return Class<StockValue>::wrap(StockValue{b->stock});
  });
}

PyObject* core_accounting(PyObject* self, void*) {
  return entry([&] {
    auto b = CoreClass::borrow(self);
    return Class<AccountingValue>::wrap(AccountingValue{b->accounting});
  });
}

constexpr const char* kLoginHelp =
    "Log in with the user's certificate\n\n"
    "Args:\n"
    "    personal_id ( str ) : the user's personal ID\n"
    "    pass ( str ) : the login password\n"
    "    cert_path ( str ) : path of the PKCS#12 certificate file\n"
    "    cert_pass ( str ) : password of the certificate file\n\n"
    "Return:\n"
    "    A result object: on success its data is the list of the user's Account objects,\n"
    "    on failure its message says why.\n\n"
    "Example:\n"
    "    sdk = CoreSDK()\n"
    "    result = sdk.login(personal_id, password, \"./cert.p12\", cert_password)\n"
    "    if result.is_success:\n"
    "        account = result.data[0]\n";

// Logins give a result object; the market-data key and the event recovery
// raise ValueError when they fail. All wait on the network (the HTTPS
// exchange too) without the interpreter lock.
constexpr auto kDmaLogin = method<LoggingIn<&Sdk::dma_login>>("dma_login", {"personal_id", "pass"});
constexpr auto kLogout = method<Locked<&Sdk::logout, AsFlag>>("logout");
constexpr auto kLogin =
    method<LoggingIn<&Sdk::login>>("login", {"personal_id", "pass", "cert_path", "cert_pass"}, kLoginHelp);
constexpr auto kExchangeRealtimeToken =
    method<Locked<&Sdk::exchange_realtime_token, Raising>>("exchange_realtime_token");
constexpr auto kRecoverEventData = method<Locked<&Sdk::recover_event_data, Raising>>("recover_event_data");

}  // namespace

void PyClass<CoreSdkValue>::define(TypeBuilder& b) {
  b.doc("CoreSDK(url=None)\n--\n\n");
  b.subclassable();
  b.collected();
  b.slot(Py_tp_traverse, reinterpret_cast<void*>(&core_traverse));
  b.slot(Py_tp_clear, reinterpret_cast<void*>(&core_clear));
  b.constructor(&core_new);
  add_methods<CoreSdkValue, kDmaLogin, kLogout, kLogin, kExchangeRealtimeToken, kRecoverEventData>(b);
  b.method("set_on_order", with_keywords(&core_set_callback<Slot::Order>), kArgs,
           "set_on_order($self, callback)\n--\n\n");
  b.method("set_on_order_changed", with_keywords(&core_set_callback<Slot::OrderChanged>), kArgs,
           "set_on_order_changed($self, callback)\n--\n\n");
  b.method("set_on_filled", with_keywords(&core_set_callback<Slot::Filled>), kArgs,
           "set_on_filled($self, callback)\n--\n\n");
  b.method("set_on_event", with_keywords(&core_set_callback<Slot::Event>), kArgs,
           "set_on_event($self, callback)\n--\n\n");
  b.getset("stock", &core_stock, nullptr, "");
  b.getset("accounting", &core_accounting, nullptr, "");
}

// ---- the module -------------------------------------------------------------------

namespace {

PyObject* version(PyObject*, PyObject*) {
  return entry([] { return str(settings::kSdkVersion); });
}

PyMethodDef module_functions[] = {
    {"version", version, METH_NOARGS, "version()\n--\n\nThe version of the library."},
    {nullptr, nullptr, 0, nullptr},
};

PyModuleDef module_def = {
    PyModuleDef_HEAD_INIT,
    "_orvik_qel",
    "Client library of the trading service.",
    -1,
    nullptr,
    nullptr,
    nullptr,
    nullptr,
    nullptr,
};

void add_to_all(PyObject* module, const std::string& name) {
  PyObject* dict = PyModule_GetDict(module);  // borrowed
  // A lookup that ran out of memory is no missing list: the names already
  // in it would be dropped with it.
  Ref key = str("__all__");
  PyObject* all = PyDict_GetItemWithError(dict, key.get());  // borrowed
  if (!all && PyErr_Occurred()) throw ErrorSet{};
  if (!all) {
    Ref list = Ref::check(PyList_New(0));
    if (PyDict_SetItemString(dict, "__all__", list.get()) < 0) throw ErrorSet{};
    all = list.get();  // the module dict keeps it
  }
  if (PyList_Append(all, str(name).get()) < 0) {
    if (PyErr_ExceptionMatches(PyExc_MemoryError)) throw ErrorSet{};
    PyErr_Clear();
    raise_internal("could not append __name__ to __all__");
  }
}

template <class T>
void add_class(PyObject* module) {
  PyObject* type = Class<T>::type_or_error();
  if (!type) throw ErrorSet{};
  const std::string name(PyClass<T>::name);
  if (PyModule_AddObjectRef(module, name.c_str(), type) < 0) throw ErrorSet{};
  add_to_all(module, name);
}

void init_module(PyObject* module) {
  // OpenSSL's own start, which stays failed for the process where memory
  // runs out in it, is made as the module loads rather than by a session.
  if (!util::prepare_openssl()) throw std::bad_alloc();
  remember_main_thread();
  make_internal_failure_type();
  add_class<CoreSdkValue>(module);
  add_class<PyOrder>(module);
  add_class<TimeInForce>(module);
  add_class<OrderType>(module);
  add_class<PriceType>(module);
  add_class<MarketType>(module);
  add_class<BSAction>(module);
  if (PyModule_AddFunctions(module, module_functions) < 0) throw ErrorSet{};
  add_to_all(module, "version");
  static bool hooked = false;
  if (!hooked) {
    register_exit_hook();
    hooked = true;
  }
}

}  // namespace

}  // namespace orvik::py

PyMODINIT_FUNC PyInit__orvik_qel() {
  using namespace orvik::py;
  Ref module = Ref::steal(PyModule_Create(&module_def));
  if (!module) return nullptr;
  try {
    init_module(module.get());
  } catch (...) {
    translate_exception();
    return nullptr;
  }
  return module.release();
}
