// The module's state: its type objects, one per class, and its internal error. Each module object
// makes its own in its exec slot and reaches them as CPython's _csv reaches its state: from the
// module (state_of_module), or from one of its types (state_of_type, through
// PyType_GetModuleByDef), so an instance finds the classes of the module that made it. Nothing
// else in this layer is global. Adding a class: its file defines create_<name>_type(module), and
// CALVORA_CLASSES gains its name; the state's field, its creation, traverse and clear follow.
#pragma once

#include <Python.h>

namespace calvora::ext {

// Every class of the module, in the order the types are made.
#define CALVORA_CLASSES(X)                                                                      \
    X(program) X(null_demand) X(external_object) X(price_wrapper) X(unitary_demand)             \
    X(matrix_procedure) X(matrix_row) X(table_spec) X(table_chunk_generator) X(table_stream)     \
    X(arrow_prices)

struct ModuleState {
#define CALVORA_STATE_FIELD(name) PyTypeObject* name = nullptr;
    CALVORA_CLASSES(CALVORA_STATE_FIELD)
#undef CALVORA_STATE_FIELD
    PyObject* internal_error = nullptr;  // derives directly from BaseException
};

// Type constructors, one per class, defined beside each class: a heap type bound to `module`
// (create_type in object.hpp), or nullptr with a Python error set.
#define CALVORA_CREATE_TYPE(name) PyTypeObject* create_##name##_type(PyObject* module);
CALVORA_CLASSES(CALVORA_CREATE_TYPE)
#undef CALVORA_CREATE_TYPE

// The module's definition (lib.cpp): what PyType_GetModuleByDef looks for.
extern PyModuleDef lowlevel_module;

// The state of a module object of this extension.
inline ModuleState& state_of_module(PyObject* module) noexcept {
    return *static_cast<ModuleState*>(PyModule_GetState(module));
}
// The state of the module that made `type` or one of its bases; nullptr, with no error set, when
// no module of this extension did (a foreign type).
ModuleState* state_of_type(PyTypeObject* type) noexcept;
// The class `field` of the module that made `o`'s type, or nullptr for a foreign object: an
// instance check against it accepts exactly this extension's instances.
PyTypeObject* own_class(PyObject* o, PyTypeObject* ModuleState::* field) noexcept;

// The state of the module that made the class of `self` (a method's receiver) or `cls` (a class
// method's): never null, since this extension made that class.
inline ModuleState& state_of(PyObject* self) noexcept { return *state_of_type(Py_TYPE(self)); }
inline ModuleState& state_of_class(PyObject* cls) noexcept {
    return *state_of_type(reinterpret_cast<PyTypeObject*>(cls));
}
// Whether `o` is an instance of the class `field` of the module that made its type.
inline bool is_own_instance(PyObject* o, PyTypeObject* ModuleState::* field) noexcept {
    PyTypeObject* type = own_class(o, field);
    return type && PyObject_TypeCheck(o, type);
}

// The module's exec slot: makes the types and the internal error into the state. -1 with a
// Python error set.
int init_module_state(PyObject* module);
// The module's GC slots and its free function: they list every field of the state.
int traverse_module_state(PyObject* module, visitproc visit, void* arg);
int clear_module_state(PyObject* module);
void free_module_state(void* module);

}  // namespace calvora::ext
