/* An extension that does nothing but make its classes, as the library's
 * module does: single-phase, on the limited API, five classes made with
 * PyType_FromSpec, each with the shape of the library's session class (a
 * doc, a constructor, nine methods and two getters). A crash under refused
 * allocations that the interpreter deals this extension too is the
 * interpreter's own. */
#define Py_LIMITED_API 0x030A0000
#include <Python.h>

static PyObject* nothing(PyObject* self, PyObject* unused) {
  (void)self;
  (void)unused;
  Py_RETURN_NONE;
}

static PyObject* get_nothing(PyObject* self, void* closure) {
  (void)self;
  (void)closure;
  Py_RETURN_NONE;
}

static PyObject* make(PyTypeObject* type, PyObject* args, PyObject* kwargs) {
  (void)args;
  (void)kwargs;
  return PyType_GenericAlloc(type, 0);
}

#define METHOD(name) {#name, nothing, METH_NOARGS, #name "()\n--\n\nNothing."}
static PyMethodDef methods[] = {
    METHOD(m0), METHOD(m1), METHOD(m2), METHOD(m3), METHOD(m4),
    METHOD(m5), METHOD(m6), METHOD(m7), METHOD(m8), {NULL, NULL, 0, NULL},
};

static PyGetSetDef getters[] = {
    {"g0", get_nothing, NULL, "Nothing.", NULL},
    {"g1", get_nothing, NULL, "Nothing.", NULL},
    {NULL, NULL, NULL, NULL, NULL},
};

static PyType_Slot slots[] = {
    {Py_tp_doc, "A class that does nothing."},
    {Py_tp_new, make},
    {Py_tp_methods, methods},
    {Py_tp_getset, getters},
    {0, NULL},
};

#define SPEC(name) {"bare_types." #name, sizeof(PyObject), 0, Py_TPFLAGS_DEFAULT, slots}
static PyType_Spec specs[] = {SPEC(T0), SPEC(T1), SPEC(T2), SPEC(T3), SPEC(T4)};

static struct PyModuleDef module_def = {PyModuleDef_HEAD_INIT, "bare_types", NULL, -1, NULL, NULL, NULL, NULL, NULL};

PyMODINIT_FUNC PyInit_bare_types(void) {
  PyObject* module = PyModule_Create(&module_def);
  if (module == NULL) return NULL;
  for (size_t i = 0; i < sizeof specs / sizeof specs[0]; ++i) {
    PyObject* type = PyType_FromSpec(&specs[i]);
    const int added = type != NULL ? PyModule_AddObjectRef(module, specs[i].name + sizeof "bare_types", type) : -1;
    Py_XDECREF(type);
    if (added < 0) {
      Py_DECREF(module);
      return NULL;
    }
  }
  return module;
}
