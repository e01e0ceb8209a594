// PriceWrapper: marks the price cells of generated tables. It holds one strong reference to any
// object, so it takes part in garbage collection; == and != defer to the wrapped objects, the
// ordering operators refuse. Final and unhashable.
#include "ext/binding.hpp"
#include "ext/object.hpp"
#include "ext/pyref.hpp"
#include "ext/types.hpp"

namespace calvora::ext {

namespace {

struct PriceWrapperValue {
    PyRef value;  // null only once a collection has cleared it

    int traverse(visitproc visit, void* arg) const {
        Py_VISIT(value.get());
        return 0;
    }
    void clear() noexcept { value.reset(); }
};

PyObject* price_wrapper_new(PyTypeObject* type, PyObject* args, PyObject* kwargs) {
    static const Signature sig("PriceWrapper.__init__", {"value"});
    Arguments a(sig);
    if (!bind_arguments(sig, args, kwargs, a)) return nullptr;
    return make_instance(type, PriceWrapperValue{PyRef::borrow(a[0])});
}

// Borrowed.
PyObject* value_or_raise(PyObject* self) {
    PyObject* value = value_of<PriceWrapperValue>(self).value.get();
    if (!value) PyErr_SetString(PyExc_AttributeError, "PriceWrapper has been cleared");
    return value;
}

PyObject* price_wrapper_repr(PyObject* self) {
    PyObject* value = value_or_raise(self);
    if (!value) return nullptr;
    return PyUnicode_FromFormat("PriceWrapper(%R)", value);
}

PyObject* price_wrapper_richcompare(PyObject* self, PyObject* other, int op) {
    if (!is_own_instance(other, &ModuleState::price_wrapper)) Py_RETURN_NOTIMPLEMENTED;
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

PyTypeObject* create_price_wrapper_type(PyObject* module) {
    return create_type<PriceWrapperValue>(module, "Calvora.PriceWrapper", kPriceWrapperDoc,
                                          {
                                              {Py_tp_new, slot<price_wrapper_new>()},
                                              {Py_tp_repr, slot<price_wrapper_repr>()},
                                              {Py_tp_richcompare, slot<price_wrapper_richcompare>()},
                                              {Py_tp_hash, reinterpret_cast<void*>(PyObject_HashNotImplemented)},
                                              {Py_tp_getset, price_wrapper_getset},
                                          });
}

}  // namespace calvora::ext
