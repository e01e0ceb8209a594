// UnitaryDemand and NullDemand. A UnitaryDemand is immutable: it owns its engine demand through a
// shared pointer, which batches read with the interpreter lock released; replace_attr builds a
// new demand. NullDemand carries nothing.
#include "ext/demand.hpp"

#include "ext/convert.hpp"
#include "ext/object.hpp"
#include "ext/types.hpp"
#include "ext/values.hpp"

namespace calvora::ext {

namespace {

// The instance holds a shared pointer; this dereferences it. `self` must be a UnitaryDemand
// instance, as it is for the methods of this type.
const UnitaryDemand& demand_of(PyObject* self) { return *value_of<DemandValue>(self); }

// NullDemand's payload: an empty value, since the type has no state and no methods.
struct NullDemandValue {};

PyObject* unitary_demand_new(PyTypeObject* type, PyObject* args, PyObject* kwargs) {
    static const Signature sig("UnitaryDemand.__init__", {"date", "quantity", "start_date", "attrs"});
    Arguments a(sig);
    if (!bind_arguments(sig, args, kwargs, a)) return nullptr;
    BareDateTime date, start_date;
    double quantity = 0.0;
    AttrMap attrs;
    // All four parameters are required and convert in order. The first failure returns with a note
    // naming its parameter, and the attributes map moves into the new shared demand.
    if (!convert(a, 0, to_datetime, date) || !convert(a, 1, to_double, quantity) ||
        !convert(a, 2, to_datetime, start_date) || !convert(a, 3, to_attr_map, attrs))
        return nullptr;
    return make_instance(type, DemandValue(std::make_shared<const UnitaryDemand>(date, quantity, start_date,
                                                                                  std::move(attrs))));
}

PyObject* unitary_demand_attr(PyObject* self, PyObject* const* args, Py_ssize_t nargs, PyObject* kwnames) {
    static const Signature sig("UnitaryDemand.attr", {"attr"});
    Arguments a(sig);
    if (!bind_arguments(sig, args, nargs, kwnames, a)) return nullptr;
    std::string_view name;
    // A view is enough because it is only read by find_attr while a[0] is still alive. Calling the
    // converter directly means a non-str raises TypeError without the "while processing" note.
    if (!to_string_view(a[0], name)) return nullptr;  // no parameter note here, by design
    const TypedValue* value = demand_of(self).find_attr(name);
    // A missing attribute is not an error: the result is None.
    if (!value) Py_RETURN_NONE;
    return from_typed_value(state_of(self), *value);
}

PyObject* unitary_demand_replace_attr(PyObject* self, PyObject* const* args, Py_ssize_t nargs, PyObject* kwnames) {
    static const Signature sig("UnitaryDemand.replace_attr", {"attr", "value"});
    Arguments a(sig);
    if (!bind_arguments(sig, args, nargs, kwnames, a)) return nullptr;
    std::string name;
    TypedValue value;
    // The name is copied into an owned std::string because it moves into the new demand, unlike
    // the borrowed view in attr.
    if (!convert(a, 0, to_string, name) || !convert(a, 1, to_typed_value, value)) return nullptr;
    // The new demand is wrapped in a fresh shared pointer and built as the module's UnitaryDemand
    // class. `self` and its shared demand stay unchanged.
    return new_unitary_demand(
        state_of(self), std::make_shared<const UnitaryDemand>(demand_of(self).replace_attr(std::move(name), std::move(value))));
}

// A class method: module state comes from `cls`, and the signature has no parameters at all.
PyObject* unitary_demand_default(PyObject* cls, PyObject* const* args, Py_ssize_t nargs, PyObject* kwnames) {
    static const Signature sig("UnitaryDemand.default");
    Arguments a(sig);
    if (!bind_arguments(sig, args, nargs, kwnames, a)) return nullptr;
    return new_unitary_demand(state_of_class(cls), std::make_shared<const UnitaryDemand>());
}

// CPython reads the table until the all-null sentinel entry, so that entry must stay last.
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

// The signature has no parameters, so any argument is refused by bind_arguments.
PyObject* null_demand_new(PyTypeObject* type, PyObject* args, PyObject* kwargs) {
    static const Signature sig("NullDemand.__init__");
    Arguments a(sig);
    if (!bind_arguments(sig, args, kwargs, a)) return nullptr;
    return make_instance(type, NullDemandValue{});
}

}  // namespace

// Copies the shared pointer, so `out` keeps the demand alive even after `o` is released.
// check_instance also fails when the module's class is null, and subclass instances pass
// PyObject_TypeCheck.
bool to_demand(PyObject* o, DemandValue& out) {
    if (!check_instance(o, own_class(o, &ModuleState::unitary_demand), "UnitaryDemand")) return false;
    out = value_of<DemandValue>(o);
    return true;
}

bool to_demand_ref(PyObject* o, const UnitaryDemand*& out) {
    if (!check_instance(o, own_class(o, &ModuleState::unitary_demand), "UnitaryDemand")) return false;
    // Returns a raw pointer with no change to the shared count. This is what explain relies on
    // while its bound argument lives.
    out = value_of<DemandValue>(o).get();
    return true;
}

PyObject* new_unitary_demand(const ModuleState& state, DemandValue demand) {
    return make_instance(state.unitary_demand, std::move(demand));
}

// The type gets only tp_new and the method table; create_type is called without extra flags.
PyTypeObject* create_unitary_demand_type(PyObject* module) {
    return create_type<DemandValue>(module, "Calvora.UnitaryDemand", "UnitaryDemand(date, quantity, start_date, attrs)\n--\n\n",
                                    {
                                        {Py_tp_new, slot<unitary_demand_new>()},
                                        {Py_tp_methods, unitary_demand_methods},
                                    });
}

PyTypeObject* create_null_demand_type(PyObject* module) {
    return create_type<NullDemandValue>(module, "Calvora.NullDemand",
                                        "NullDemand()\n--\n\nThe null demand.\n\nThis demand doesn't implement any of "
                                        "the replace methods.  It mostly\nserves to test procedures which are "
                                        "invariant to the demand.",
                                        {{Py_tp_new, slot<null_demand_new>()}});
}

}  // namespace calvora::ext
