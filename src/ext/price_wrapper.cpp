// PriceWrapper: marks the price cells of generated tables. It holds one strong reference to any
// object, so it takes part in garbage collection; == and != defer to the wrapped objects, the
// ordering operators refuse. Final and unhashable.
#include "ext/types.hpp"

namespace calvora::ext {

namespace {

struct PriceWrapperObject {
    PyObject_HEAD
    PyObject* value;  // strong; null only once a collection has cleared it
};

PriceWrapperObject* as_wrapper(PyObject* self) { return reinterpret_cast<PriceWrapperObject*>(self); }

PyObject* price_wrapper_new(PyTypeObject* type, PyObject* args, PyObject* kwargs) {
    static const Signature sig("PriceWrapper.__init__", {"value"});
    Arguments a(sig);
    if (!bind_arguments(sig, args, kwargs, a)) return nullptr;
    PyObject* self = type->tp_alloc(type, 0);
    if (!self) return nullptr;
    as_wrapper(self)->value = Py_NewRef(a[0]);
    return self;
}

int price_wrapper_traverse(PyObject* self, visitproc visit, void* arg) {
    Py_VISIT(Py_TYPE(self));
    Py_VISIT(as_wrapper(self)->value);
    return 0;
}

int price_wrapper_clear(PyObject* self) {
    Py_CLEAR(as_wrapper(self)->value);
    return 0;
}

void price_wrapper_dealloc(PyObject* self) {
    PyTypeObject* type = Py_TYPE(self);
    PyObject_GC_UnTrack(self);
    // A chain of wrappers around wrappers is freed without one C frame per link.
    Py_TRASHCAN_BEGIN(self, price_wrapper_dealloc)
    price_wrapper_clear(self);
    type->tp_free(self);
    Py_DECREF(type);
    Py_TRASHCAN_END
}

PyObject* value_or_raise(PyObject* self) {
    PyObject* value = as_wrapper(self)->value;
    if (!value) PyErr_SetString(PyExc_AttributeError, "PriceWrapper has been cleared");
    return value;
}

PyObject* price_wrapper_repr(PyObject* self) {
    PyObject* value = value_or_raise(self);
    if (!value) return nullptr;
    return PyUnicode_FromFormat("PriceWrapper(%R)", value);
}

PyObject* price_wrapper_richcompare(PyObject* self, PyObject* other, int op) {
    if (!PyObject_TypeCheck(other, types().price_wrapper)) Py_RETURN_NOTIMPLEMENTED;
    if (!check_equality_operator(op)) return nullptr;
    PyObject* lhs = value_or_raise(self);
    PyObject* rhs = lhs ? value_or_raise(other) : nullptr;
    if (!rhs) return nullptr;
    // The interpreter's own comparison (recursion guard included) and then its truth test; not
    // PyObject_RichCompareBool, whose identity shortcut would make a wrapped NaN equal to itself.
    PyRef result = PyRef::steal(PyObject_RichCompare(lhs, rhs, op));
    if (!result) return nullptr;
    const int truth = PyObject_IsTrue(result.get());
    if (truth < 0) return nullptr;
    return PyBool_FromLong(truth);
}

PyObject* price_wrapper_get_value(PyObject* self, void*) { return Py_XNewRef(value_or_raise(self)); }

PyGetSetDef price_wrapper_getset[] = {
    {"value", price_wrapper_get_value, nullptr, "The wrapped object: a float price or the `Undefined` sentinel.",
     nullptr},
    {nullptr, nullptr, nullptr, nullptr, nullptr},
};

const char kPriceWrapperDoc[] =
    "PriceWrapper(value)\n--\n\nMarks the cells that represent prices in a price table.\n\nThe canonical wrapper "
    "for the `pricecls` argument of `generate_tables`:\ncells holding a price are wrapped in this class so "
    "consumers can\ndiscriminate them from attribute values with `isinstance(cell,\nPriceWrapper)`.  The wrapped "
    "value is a float price or the `Undefined`\nsentinel.\n\n.. versionadded:: 0.50.0";

}  // namespace

PyTypeObject* create_price_wrapper_type() {
    PyType_Slot slots[] = {
        {Py_tp_new, reinterpret_cast<void*>(+[](PyTypeObject* t, PyObject* a, PyObject* k) noexcept {
             return guarded([&] { return price_wrapper_new(t, a, k); });
         })},
        {Py_tp_dealloc, reinterpret_cast<void*>(price_wrapper_dealloc)},
        {Py_tp_traverse, reinterpret_cast<void*>(price_wrapper_traverse)},
        {Py_tp_clear, reinterpret_cast<void*>(price_wrapper_clear)},
        {Py_tp_repr, reinterpret_cast<void*>(+[](PyObject* s) noexcept {
             return guarded([&] { return price_wrapper_repr(s); });
         })},
        {Py_tp_richcompare, reinterpret_cast<void*>(+[](PyObject* s, PyObject* o, int op) noexcept {
             return guarded([&] { return price_wrapper_richcompare(s, o, op); });
         })},
        {Py_tp_hash, reinterpret_cast<void*>(PyObject_HashNotImplemented)},
        {Py_tp_getset, price_wrapper_getset},
        {Py_tp_doc, const_cast<char*>(kPriceWrapperDoc)},
        {0, nullptr},
    };
    PyType_Spec spec = {"Calvora.PriceWrapper", sizeof(PriceWrapperObject), 0,
                        Py_TPFLAGS_DEFAULT | Py_TPFLAGS_HAVE_GC | Py_TPFLAGS_IMMUTABLETYPE, slots};
    return reinterpret_cast<PyTypeObject*>(PyType_FromSpec(&spec));
}

}  // namespace calvora::ext
