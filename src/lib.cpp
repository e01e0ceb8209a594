// Module entry of Calvora._lowlevel: multi-phase initialisation. The execution step creates the
// process-wide types once and binds the classes, then the function, in a fixed order.
#include <Python.h>

#include "ext/rounding.hpp"
#include "ext/types.hpp"

namespace {

using calvora::ext::types;

int lowlevel_exec(PyObject* module) {
    if (!calvora::ext::ensure_types()) return -1;
    const calvora::ext::Types& t = types();
    // The order is fixed: it is the order of the module's namespace.
    PyTypeObject* classes[] = {t.program,        t.null_demand,      t.external_object, t.price_wrapper,
                               t.unitary_demand, t.matrix_procedure, t.matrix_row,      t.table_spec};
    for (PyTypeObject* cls : classes)
        if (PyModule_AddType(module, cls) < 0) return -1;
    if (calvora::ext::add_rounding_functions(module) < 0) return -1;
    return 0;
}

PyModuleDef_Slot lowlevel_slots[] = {
    {Py_mod_exec, reinterpret_cast<void*>(lowlevel_exec)},
    {Py_mod_multiple_interpreters, Py_MOD_MULTIPLE_INTERPRETERS_NOT_SUPPORTED},
    {Py_mod_gil, Py_MOD_GIL_NOT_USED},
    {0, nullptr},
};

PyModuleDef lowlevel_module = {
    PyModuleDef_HEAD_INIT,
    "_lowlevel",
    "The fast runtime of the Calvora pricing engine.\n\n"
    "It computes price tables fast.  Computing many prices is the hot spot of that\n"
    "use, so it exposes a simple API to compute several demands in a row; the\n"
    "Python side keeps the job of creating the demands.",
    0,
    nullptr,
    lowlevel_slots,
    nullptr,
    nullptr,
    nullptr,
};

}  // namespace

PyMODINIT_FUNC PyInit__lowlevel(void) { return PyModuleDef_Init(&lowlevel_module); }
