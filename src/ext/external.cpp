// ExternalObject: a (name, id) reference to a record of an external namespace. Python classes may
// subclass it; equality is by name and id, the ordering operators refuse, and it is unhashable.
#include <new>

#include "ext/types.hpp"

namespace calvora::ext {

namespace {

ExternalObjectObject* as_external(PyObject* self) { return reinterpret_cast<ExternalObjectObject*>(self); }

PyObject* external_object_new(PyTypeObject* type, PyObject* args, PyObject* kwargs) {
    static const Signature sig("ExternalObject.__init__", {"name", "id"});
    Arguments a(sig);
    if (!bind_arguments(sig, args, kwargs, a)) return nullptr;
    calvora::ExternalObject value;
    if (!convert(a, 0, to_string, value.name) || !convert(a, 1, to_u64, value.id)) return nullptr;
    PyRef self = PyRef::steal(type->tp_alloc(type, 0));
    if (!self) return nullptr;
    new (&as_external(self.get())->value) calvora::ExternalObject(std::move(value));
    return self.release();
}

void external_object_dealloc(PyObject* self) {
    PyTypeObject* type = Py_TYPE(self);
    as_external(self)->value.~ExternalObject();
    type->tp_free(self);
    Py_DECREF(type);
}

const char* operator_name(int op) {
    switch (op) {
        case Py_LT: return "Lt";
        case Py_LE: return "Le";
        case Py_GT: return "Gt";
        case Py_GE: return "Ge";
        case Py_EQ: return "Eq";
        default: return "Ne";
    }
}

PyObject* external_object_richcompare(PyObject* self, PyObject* other, int op) {
    if (!PyObject_TypeCheck(other, types().external_object)) Py_RETURN_NOTIMPLEMENTED;
    if (op != Py_EQ && op != Py_NE) {
        PyErr_Format(PyExc_TypeError, "Invalid cmp operator %s", operator_name(op));
        return nullptr;
    }
    const bool equal = as_external(self)->value == as_external(other)->value;
    return PyBool_FromLong(equal == (op == Py_EQ));
}

}  // namespace

PyObject* new_external_object(const calvora::ExternalObject& v) {
    PyTypeObject* type = types().external_object;
    PyRef self = PyRef::steal(type->tp_alloc(type, 0));
    if (!self) return nullptr;
    new (&as_external(self.get())->value) calvora::ExternalObject(v);
    return self.release();
}

PyTypeObject* create_external_object_type() {
    PyType_Slot slots[] = {
        {Py_tp_new, reinterpret_cast<void*>(+[](PyTypeObject* t, PyObject* a, PyObject* k) noexcept {
             return guarded([&] { return external_object_new(t, a, k); });
         })},
        {Py_tp_dealloc, reinterpret_cast<void*>(external_object_dealloc)},
        {Py_tp_richcompare, reinterpret_cast<void*>(+[](PyObject* s, PyObject* o, int op) noexcept {
             return guarded([&] { return external_object_richcompare(s, o, op); });
         })},
        {Py_tp_doc, const_cast<char*>("ExternalObject(name, id)\n--\n\n"
                                      "A value living in an external namespace, such as a model of an ERP system.\n"
                                      "It is identified within that namespace by an unsigned 64-bit id.")},
        {0, nullptr},
    };
    PyType_Spec spec = {"Calvora.ExternalObject", sizeof(ExternalObjectObject), 0,
                        Py_TPFLAGS_DEFAULT | Py_TPFLAGS_BASETYPE, slots};
    return reinterpret_cast<PyTypeObject*>(PyType_FromSpec(&spec));
}

}  // namespace calvora::ext
