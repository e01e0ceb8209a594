// Module entry of Calvora._lowlevel: multi-phase initialisation. The execution step makes the
// module's state (its types, types.hpp) and binds the classes, then the function, in a fixed order.
#include <Python.h>

#include "ext/rounding.hpp"
#include "ext/types.hpp"

namespace {

int lowlevel_exec(PyObject* module) {
    if (calvora::ext::init_module_state(module) < 0) return -1;
    const calvora::ext::ModuleState& t = calvora::ext::state_of_module(module);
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
    // The runtime still shares process-wide parts (the datetime C API, the worker pool).
    {Py_mod_multiple_interpreters, Py_MOD_MULTIPLE_INTERPRETERS_NOT_SUPPORTED},
    {Py_mod_gil, Py_MOD_GIL_NOT_USED},
    {0, nullptr},
};

}  // namespace

namespace calvora::ext {

PyModuleDef lowlevel_module = {
    PyModuleDef_HEAD_INIT,
    "_lowlevel",
    "The fast runtime of the Calvora pricing engine.\n\n"
    "It computes price tables fast.  Computing many prices is the hot spot of that\n"
    "use, so it exposes a simple API to compute several demands in a row; the\n"
    "Python side keeps the job of creating the demands.",
    sizeof(ModuleState),
    nullptr,
    lowlevel_slots,
    traverse_module_state,
    clear_module_state,
    free_module_state,
};

}  // namespace calvora::ext

PyMODINIT_FUNC PyInit__lowlevel(void) { return PyModuleDef_Init(&calvora::ext::lowlevel_module); }
