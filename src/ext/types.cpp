// The module's state: made in the exec slot, visited and cleared by the module's GC slots, reached
// from a type through the module definition.
#include "ext/types.hpp"

#include "ext/values.hpp"

namespace calvora::ext {

ModuleState* state_of_type(PyTypeObject* type) noexcept {
    // Built-in and other static types never belong to a module: no look-up, no error to clear.
    if (!PyType_HasFeature(type, Py_TPFLAGS_HEAPTYPE)) return nullptr;
    PyObject* module = PyType_GetModuleByDef(type, &lowlevel_module);  // borrowed
    if (!module) {
        PyErr_Clear();  // a foreign heap type: TypeError, which only means "not ours"
        return nullptr;
    }
    return &state_of_module(module);
}

PyTypeObject* own_class(PyObject* o, PyTypeObject* ModuleState::* field) noexcept {
    ModuleState* state = state_of_type(Py_TYPE(o));
    return state ? state->*field : nullptr;
}

int init_module_state(PyObject* module) {
    if (!import_datetime_api()) return -1;
    ModuleState& state = state_of_module(module);
    state.internal_error = PyErr_NewExceptionWithDoc(
        "Calvora.InternalError",
        "A broken internal invariant of the runtime. Derives from BaseException: it signals a defect,\n"
        "not a problem of the program or demand.",
        PyExc_BaseException, nullptr);
    if (!state.internal_error) return -1;
#define CALVORA_MAKE_TYPE(name) \
    if (!(state.name = create_##name##_type(module))) return -1;
    CALVORA_CLASSES(CALVORA_MAKE_TYPE)
#undef CALVORA_MAKE_TYPE
    return 0;
}

namespace {

// Calls `f` on every field of the state, in order, until one call returns non-zero.
template <class F>
int for_each_field(ModuleState& state, F&& f) {
    int result = 0;
#define CALVORA_EACH_FIELD(name) \
    if (!result) result = f(state.name);
    CALVORA_CLASSES(CALVORA_EACH_FIELD)
#undef CALVORA_EACH_FIELD
    if (!result) result = f(state.internal_error);
    return result;
}

}  // namespace

int traverse_module_state(PyObject* module, visitproc visit, void* arg) {
    ModuleState* state = static_cast<ModuleState*>(PyModule_GetState(module));
    if (!state) return 0;
    return for_each_field(*state, [&](auto* field) {
        Py_VISIT(field);
        return 0;
    });
}

int clear_module_state(PyObject* module) {
    ModuleState* state = static_cast<ModuleState*>(PyModule_GetState(module));
    if (!state) return 0;
    return for_each_field(*state, [](auto*& field) {
        Py_CLEAR(field);
        return 0;
    });
}

void free_module_state(void* module) { clear_module_state(static_cast<PyObject*>(module)); }

}  // namespace calvora::ext
