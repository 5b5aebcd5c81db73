// The extension module `_orvik_qel`.
#include "py.hpp"

#include "orvik/orvik_sdk/settings.hpp"

namespace {

PyObject* version(PyObject*, PyObject*) { return orvik::py::str(orvik::settings::kSdkVersion).release(); }

PyMethodDef module_methods[] = {
    {"version", version, METH_NOARGS, "version()\n--\n\nThe version of the library."},
    {nullptr, nullptr, 0, nullptr},
};

PyModuleDef module_def = {
    PyModuleDef_HEAD_INIT,
    "_orvik_qel",
    "Client library of the trading service.",
    -1,
    module_methods,
    nullptr,
    nullptr,
    nullptr,
    nullptr,
};

}  // namespace

PyMODINIT_FUNC PyInit__orvik_qel() { return PyModule_Create(&module_def); }
