// UnitaryDemand (immutable; its engine demand is shared with batches) and NullDemand.
#include <new>

#include "ext/types.hpp"

namespace calvora::ext {

namespace {

UnitaryDemandObject* as_demand(PyObject* self) { return reinterpret_cast<UnitaryDemandObject*>(self); }

PyObject* unitary_demand_new(PyTypeObject* type, PyObject* args, PyObject* kwargs) {
    static const Signature sig("UnitaryDemand.__init__", {"date", "quantity", "start_date", "attrs"});
    Arguments a(sig);
    if (!bind_arguments(sig, args, kwargs, a)) return nullptr;
    BareDateTime date, start_date;
    double quantity = 0.0;
    AttrMap attrs;
    if (!convert(a, 0, to_datetime, date) || !convert(a, 1, to_double, quantity) ||
        !convert(a, 2, to_datetime, start_date) || !convert(a, 3, to_attr_map, attrs))
        return nullptr;
    PyRef self = PyRef::steal(type->tp_alloc(type, 0));
    if (!self) return nullptr;
    new (&as_demand(self.get())->demand) std::shared_ptr<const UnitaryDemand>(
        std::make_shared<const UnitaryDemand>(date, quantity, start_date, std::move(attrs)));
    return self.release();
}

void unitary_demand_dealloc(PyObject* self) {
    PyTypeObject* type = Py_TYPE(self);
    using Pointer = std::shared_ptr<const UnitaryDemand>;
    as_demand(self)->demand.~Pointer();
    type->tp_free(self);
    Py_DECREF(type);
}

PyObject* unitary_demand_attr(PyObject* self, PyObject* const* args, Py_ssize_t nargs, PyObject* kwnames) {
    static const Signature sig("UnitaryDemand.attr", {"attr"});
    Arguments a(sig);
    if (!bind_arguments(sig, args, nargs, kwnames, a)) return nullptr;
    std::string_view name;
    if (!to_string_view(a[0], name)) return nullptr;  // no parameter note here, by design
    const TypedValue* value = as_demand(self)->demand->find_attr(name);
    if (!value) Py_RETURN_NONE;
    return from_typed_value(*value);
}

PyObject* unitary_demand_replace_attr(PyObject* self, PyObject* const* args, Py_ssize_t nargs, PyObject* kwnames) {
    static const Signature sig("UnitaryDemand.replace_attr", {"attr", "value"});
    Arguments a(sig);
    if (!bind_arguments(sig, args, nargs, kwnames, a)) return nullptr;
    std::string name;
    TypedValue value;
    if (!convert(a, 0, to_string, name) || !convert(a, 1, to_typed_value, value)) return nullptr;
    return new_unitary_demand(
        std::make_shared<const UnitaryDemand>(as_demand(self)->demand->replace_attr(std::move(name), std::move(value))));
}

PyObject* unitary_demand_default(PyObject*, PyObject* const* args, Py_ssize_t nargs, PyObject* kwnames) {
    static const Signature sig("UnitaryDemand.default", {});
    Arguments a(sig);
    if (!bind_arguments(sig, args, nargs, kwnames, a)) return nullptr;
    return new_unitary_demand(std::make_shared<const UnitaryDemand>());
}

PyMethodDef unitary_demand_methods[] = {
    {"attr", method<unitary_demand_attr>(), METH_FASTCALL | METH_KEYWORDS,
     "attr($self, attr)\n--\n\nThe value of the attribute `attr`, or None when the demand lacks it."},
    {"replace_attr", method<unitary_demand_replace_attr>(), METH_FASTCALL | METH_KEYWORDS,
     "replace_attr($self, attr, value)\n--\n\nA new demand equal to this one except that the attribute `attr` "
     "holds\n`value`.  This demand is unchanged."},
    {"default", method<unitary_demand_default>(), METH_FASTCALL | METH_KEYWORDS | METH_CLASS,
     "default($cls)\n--\n\nA demand dated 1970-01-01 00:00:00 (both dates), of quantity 1.0 and\nwithout "
     "attributes."},
    {nullptr, nullptr, 0, nullptr},
};

PyObject* null_demand_new(PyTypeObject* type, PyObject* args, PyObject* kwargs) {
    static const Signature sig("NullDemand.__init__", {});
    Arguments a(sig);
    if (!bind_arguments(sig, args, kwargs, a)) return nullptr;
    return type->tp_alloc(type, 0);
}

void null_demand_dealloc(PyObject* self) {
    PyTypeObject* type = Py_TYPE(self);
    type->tp_free(self);
    Py_DECREF(type);
}

}  // namespace

PyObject* new_unitary_demand(std::shared_ptr<const UnitaryDemand> demand) {
    PyTypeObject* type = types().unitary_demand;
    PyRef self = PyRef::steal(type->tp_alloc(type, 0));
    if (!self) return nullptr;
    new (&as_demand(self.get())->demand) std::shared_ptr<const UnitaryDemand>(std::move(demand));
    return self.release();
}

PyTypeObject* create_unitary_demand_type() {
    PyType_Slot slots[] = {
        {Py_tp_new, reinterpret_cast<void*>(+[](PyTypeObject* t, PyObject* a, PyObject* k) noexcept {
             return guarded([&] { return unitary_demand_new(t, a, k); });
         })},
        {Py_tp_dealloc, reinterpret_cast<void*>(unitary_demand_dealloc)},
        {Py_tp_methods, unitary_demand_methods},
        {Py_tp_doc, const_cast<char*>("UnitaryDemand(date, quantity, start_date, attrs)\n--\n\n")},
        {0, nullptr},
    };
    PyType_Spec spec = {"Calvora.UnitaryDemand", sizeof(UnitaryDemandObject), 0,
                        Py_TPFLAGS_DEFAULT | Py_TPFLAGS_IMMUTABLETYPE, slots};
    return reinterpret_cast<PyTypeObject*>(PyType_FromSpec(&spec));
}

PyTypeObject* create_null_demand_type() {
    PyType_Slot slots[] = {
        {Py_tp_new, reinterpret_cast<void*>(+[](PyTypeObject* t, PyObject* a, PyObject* k) noexcept {
             return guarded([&] { return null_demand_new(t, a, k); });
         })},
        {Py_tp_dealloc, reinterpret_cast<void*>(null_demand_dealloc)},
        {Py_tp_doc, const_cast<char*>("NullDemand()\n--\n\nThe null demand.\n\nThis demand doesn't implement any of "
                                      "the replace methods.  It mostly\nserves to test procedures which are "
                                      "invariant to the demand.")},
        {0, nullptr},
    };
    PyType_Spec spec = {"Calvora.NullDemand", sizeof(PyObject), 0, Py_TPFLAGS_DEFAULT | Py_TPFLAGS_IMMUTABLETYPE,
                        slots};
    return reinterpret_cast<PyTypeObject*>(PyType_FromSpec(&spec));
}

}  // namespace calvora::ext
