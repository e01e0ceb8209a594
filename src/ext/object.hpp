// The one object model of the Python-facing layer: a Python object is a header followed by one
// C++ value. The value is built first (it may throw), then the object is allocated, then the value
// is moved in by a move that cannot throw; a failure at any step leaves nothing half-made, and
// one generic dealloc destroys exactly what was built. Values that hold Python references say so
// with traverse() and clear(), and their classes take part in garbage collection.
#pragma once

#include <Python.h>

#include <concepts>
#include <initializer_list>
#include <new>
#include <type_traits>
#include <utility>
#include <vector>

#include "ext/boundary.hpp"

namespace calvora::ext {

template <class T>
struct Object {
    PyObject_HEAD
    [[no_unique_address]] T value;  // an empty value adds nothing to the instance size
};

// The C++ value of `self`, an instance (or a subclass instance) of a class made by create_type<T>.
template <class T>
T& value_of(PyObject* self) noexcept {
    return reinterpret_cast<Object<T>*>(self)->value;
}

// A value holding strong Python references visits them in traverse() and drops them in clear();
// clear() must leave the value valid (an instance can be used again after a collection).
template <class T>
concept HoldsReferences = requires(const T& value, T& mutable_value, visitproc visit, void* arg) {
    { value.traverse(visit, arg) } -> std::same_as<int>;
    { mutable_value.clear() } noexcept;
};

// A new instance of `type` owning `value`; nullptr with MemoryError set when the allocation fails,
// and then `value` is freed by its owner, the caller.
template <class T>
PyObject* make_instance(PyTypeObject* type, T&& value) {
    static_assert(std::is_nothrow_move_constructible_v<std::remove_cvref_t<T>>,
                  "moving the value into the object must not throw");
    using Value = std::remove_cvref_t<T>;
    PyObject* self = type->tp_alloc(type, 0);
    if (!self) return nullptr;
    new (&value_of<Value>(self)) Value(std::move(value));
    return self;
}

template <class T>
void dealloc(PyObject* self) noexcept {
    PyTypeObject* type = Py_TYPE(self);
    if constexpr (HoldsReferences<T>) {
        PyObject_GC_UnTrack(self);
        // A long chain of objects holding one another is freed without one C frame per link.
        Py_TRASHCAN_BEGIN(self, dealloc<T>)
        value_of<T>(self).~T();
        type->tp_free(self);
        Py_DECREF(type);
        Py_TRASHCAN_END
    } else {
        value_of<T>(self).~T();
        type->tp_free(self);
        Py_DECREF(type);
    }
}

template <class T>
int traverse(PyObject* self, visitproc visit, void* arg) {
    Py_VISIT(Py_TYPE(self));
    return value_of<T>(self).traverse(visit, arg);
}

template <class T>
int clear(PyObject* self) noexcept {
    value_of<T>(self).clear();
    return 0;
}

// A type slot's address with C++ exceptions translated at the boundary (see guarded()).
template <auto Body>
struct Shim;
template <class R, class... A, R (*Body)(A...)>
struct Shim<Body> {
    static R call(A... args) noexcept {
        return guarded([&]() -> R { return Body(args...); });
    }
};
template <auto Body>
void* slot() noexcept {
    return reinterpret_cast<void*>(&Shim<Body>::call);
}

// The heap type of a class whose instances own a T, bound to `module` (its state's classes are
// then found from the type, see types.hpp). `own` holds the class's own slots (tp_new, methods,
// comparison...); dealloc, the doc and, for values holding references, traverse and clear are
// added here. Every class is immutable; `flags` adds to the defaults (subclassing, no
// instantiation). Nullptr with a Python error set.
template <class T>
PyTypeObject* create_type(PyObject* module, const char* name, const char* doc, std::initializer_list<PyType_Slot> own,
                          unsigned long flags = 0) {
    std::vector<PyType_Slot> slots(own);
    slots.push_back({Py_tp_dealloc, reinterpret_cast<void*>(&dealloc<T>)});
    slots.push_back({Py_tp_doc, const_cast<char*>(doc)});
    flags |= Py_TPFLAGS_DEFAULT | Py_TPFLAGS_IMMUTABLETYPE;
    if constexpr (HoldsReferences<T>) {
        slots.push_back({Py_tp_traverse, reinterpret_cast<void*>(&traverse<T>)});
        slots.push_back({Py_tp_clear, reinterpret_cast<void*>(&clear<T>)});
        flags |= Py_TPFLAGS_HAVE_GC;
    }
    slots.push_back({0, nullptr});
    PyType_Spec spec = {name, static_cast<int>(sizeof(Object<T>)), 0, static_cast<unsigned int>(flags),
                        slots.data()};
    return reinterpret_cast<PyTypeObject*>(PyType_FromModuleAndSpec(module, &spec, nullptr));
}

}  // namespace calvora::ext
