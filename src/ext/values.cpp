// Conversions of typed values, date-times and durations between Python objects and engine values.
// This is the only translation unit that uses the datetime C API, whose capsule pointer is a
// per-file static set by import_datetime_api().
#include "ext/values.hpp"

#include <datetime.h>

#include "ext/convert.hpp"
#include "ext/external.hpp"
#include "ext/object.hpp"
#include "ext/types.hpp"

namespace calvora::ext {

// PyDateTime_IMPORT fills this file's static PyDateTimeAPI from the datetime capsule. It is left
// null, with an import error set, on failure. init_module_state calls this before any conversion
// here can run.
bool import_datetime_api() {
    PyDateTime_IMPORT;
    return PyDateTimeAPI != nullptr;
}

namespace {

// Shared texts, so the exact-type path and the subclass path raise identical messages.
constexpr const char* kAwareMessage = "Cannot pass a tz-aware datetime";
constexpr const char* kFoldedMessage = "Cannot pass a folded datetime";

// Refuses a tz-aware or folded date-time. A plain datetime's time zone and fold are read from the
// object itself: the two attribute look-ups were most of the cost of converting a demand. A
// subclass may redefine either attribute, so it is asked through them.
bool check_naive_unfolded(PyObject* o) {
    // Exact datetimes read tzinfo and fold straight from the object's fields. Time zone is checked
    // first, so an aware, folded datetime reports "tz-aware".
    if (PyDateTime_CheckExact(o)) {
        const char* refused = PyDateTime_DATE_GET_TZINFO(o) != Py_None ? kAwareMessage
                              : PyDateTime_DATE_GET_FOLD(o) != 0       ? kFoldedMessage
                                                                       : nullptr;
        if (refused) PyErr_SetString(PyExc_ValueError, refused);
        return !refused;
    }
    // A subclass without a readable tzinfo is treated as naive; its lookup error is cleared.
    if (PyRef tz = PyRef::steal(PyObject_GetAttrString(o, "tzinfo"))) {
        if (tz.get() != Py_None) {
            PyErr_SetString(PyExc_ValueError, kAwareMessage);
            return false;
        }
    } else {
        PyErr_Clear();
    }
    if (PyRef fold = PyRef::steal(PyObject_GetAttrString(o, "fold"))) {
        PyRef zero = PyRef::steal(PyLong_FromLong(0));
        // The fold is compared with 0 through Python's !=. If making the 0 or the comparison
        // fails, the error is cleared and the value is accepted.
        const int differs = zero ? PyObject_RichCompareBool(fold.get(), zero.get(), Py_NE) : -1;
        if (differs == 1) {
            PyErr_SetString(PyExc_ValueError, kFoldedMessage);
            return false;
        }
        if (differs < 0) PyErr_Clear();
    } else {
        PyErr_Clear();
    }
    return true;
}

}  // namespace

bool to_datetime(PyObject* o, BareDateTime& out) {
    if (!PyDateTime_Check(o)) {
        raise_not_instance(o, "datetime");
        return false;
    }
    if (!check_naive_unfolded(o)) return false;
    // Python stores microseconds and the engine stores nanoseconds. For example, 250 µs becomes
    // 250000 ns.
    out = BareDateTime::from_fields({PyDateTime_GET_YEAR(o), PyDateTime_GET_MONTH(o), PyDateTime_GET_DAY(o),
                                     PyDateTime_DATE_GET_HOUR(o), PyDateTime_DATE_GET_MINUTE(o),
                                     PyDateTime_DATE_GET_SECOND(o), PyDateTime_DATE_GET_MICROSECOND(o) * 1000});
    return true;
}

bool to_optional_datetime(PyObject* o, std::optional<BareDateTime>& out) {
    return to_optional<BareDateTime>(o, to_datetime, out);
}

bool to_timedelta(PyObject* o, BareTimeDelta& out) {
    if (!PyDelta_Check(o)) {
        raise_not_instance(o, "timedelta");
        return false;
    }
    // 64-bit seconds: every timedelta (up to 999999999 days) fits.
    out.seconds = static_cast<std::int64_t>(PyDateTime_DELTA_GET_DAYS(o)) * 86'400 + PyDateTime_DELTA_GET_SECONDS(o);
    // A timedelta's microseconds are always between 0 and 999999, so the nanos stay non-negative.
    // For example, timedelta(days=-1, seconds=5) gives seconds -86395 and nanos 0.
    out.nanos = PyDateTime_DELTA_GET_MICROSECONDS(o) * 1000;
    return true;
}

// A non-tuple raises TypeError and a tuple of the wrong size raises ValueError, both with the same
// text.
bool to_reference_tuple(PyObject* o, calvora::ExternalObject& out) {
    if (!PyTuple_Check(o)) {
        // Text fixed by the module's interface, oddities included: keep it byte for byte.
        PyErr_SetString(PyExc_TypeError, "Expected a tuple with exactly two items");
        return false;
    }
    if (PyTuple_GET_SIZE(o) != 2) {
        PyErr_SetString(PyExc_ValueError, "Expected a tuple with exactly two items");
        return false;
    }
    calvora::ExternalObject value;
    if (!to_string(PyTuple_GET_ITEM(o, 0), value.name) || !to_u64(PyTuple_GET_ITEM(o, 1), value.id)) return false;
    // `out` is assigned only after both the name and the id convert, so it is untouched on
    // failure.
    out = std::move(value);
    return true;
}

// Picks the engine type by checking the Python type in this order. Because bool is a subclass of
// int, True passes PyLong_Check and becomes the number 1.0. Any other type raises TypeError naming
// the type.
bool to_typed_value(PyObject* o, TypedValue& out) {
    if (PyTuple_Check(o)) {
        calvora::ExternalObject ref;
        if (!to_reference_tuple(o, ref)) return false;
        out = std::move(ref);
        return true;
    }
    if (is_own_instance(o, &ModuleState::external_object)) {
        out = value_of<calvora::ExternalObject>(o);
        return true;
    }
    if (PyFloat_Check(o) || PyLong_Check(o)) {
        double x = 0.0;
        if (!to_double(o, x)) return false;
        out = Totalized(x);
        return true;
    }
    if (PyDelta_Check(o)) {
        BareTimeDelta d;
        if (!to_timedelta(o, d)) return false;
        out = d;
        return true;
    }
    if (PyDateTime_Check(o)) {
        BareDateTime dt;
        if (!to_datetime(o, dt)) return false;
        out = dt;
        return true;
    }
    if (PyUnicode_Check(o)) {
        std::string s;
        if (!to_string(o, s)) return false;
        out = std::move(s);
        return true;
    }
    PyRef name = PyRef::steal(PyType_GetName(Py_TYPE(o)));
    if (!name) {
        PyErr_Clear();
        PyErr_SetString(PyExc_TypeError, "Invalid type as typed value in programs 'unknown'");
        return false;
    }
    PyErr_Format(PyExc_TypeError, "Invalid type as typed value in programs '%U'", name.get());
    return false;
}

bool to_optional_typed_value(PyObject* o, std::optional<TypedValue>& out) {
    return to_optional<TypedValue>(o, to_typed_value, out);
}

bool to_attr_map(PyObject* o, AttrMap& out) {
    if (!PyDict_Check(o)) {
        raise_not_instance(o, "dict");
        return false;
    }
    // PyDict_Items takes a snapshot list. Conversions that run Python code then cannot disturb the
    // iteration, and each element is a 2-tuple, which is why the unchecked item access holds.
    PyRef items = PyRef::steal(PyDict_Items(o));
    if (!items) return false;
    AttrMap attrs;
    attrs.reserve(static_cast<std::size_t>(PyList_GET_SIZE(items.get())));
    for (Py_ssize_t i = 0; i < PyList_GET_SIZE(items.get()); ++i) {
        PyObject* pair = PyList_GET_ITEM(items.get(), i);
        std::string name;
        TypedValue value;
        if (!to_string(PyTuple_GET_ITEM(pair, 0), name) || !to_typed_value(PyTuple_GET_ITEM(pair, 1), value))
            return false;
        attrs.insert_or_assign(std::move(name), std::move(value));
    }
    // `out` is replaced only after every pair has converted.
    out = std::move(attrs);
    return true;
}

PyObject* from_datetime(const BareDateTime& v) {
    const DateTimeFields f = v.fields();
    // Nanoseconds are truncated to microseconds: 1999 ns becomes 1 µs.
    return PyDateTime_FromDateAndTime(f.year, f.month, f.day, f.hour, f.minute, f.second, f.nanosecond / 1000);
}

PyObject* from_timedelta(const BareTimeDelta& v) {
    const DaysSecondsMicros d = as_days_seconds_micros(v);
    // 999999999 days is the timedelta limit. The check also keeps the int casts below from
    // overflowing.
    if (d.days > 999'999'999 || d.days < -999'999'999) {
        PyErr_SetString(PyExc_OverflowError, "duration too large to convert to a timedelta");
        return nullptr;
    }
    return PyDelta_FromDSU(static_cast<int>(d.days), static_cast<int>(d.seconds), static_cast<int>(d.microseconds));
}

PyObject* from_typed_value(const ModuleState& state, const TypedValue& v) {
    switch (kind_of(v)) {
        case TypedKind::Number:
            return PyFloat_FromDouble(std::get<Totalized>(v).item);
        case TypedKind::Str: {
            const auto& s = std::get<std::string>(v);
            return PyUnicode_FromStringAndSize(s.data(), static_cast<Py_ssize_t>(s.size()));
        }
        case TypedKind::Duration:
            return from_timedelta(std::get<BareTimeDelta>(v));
        case TypedKind::DateTime:
            return from_datetime(std::get<BareDateTime>(v));
        case TypedKind::Reference:
            return new_external_object(state, std::get<calvora::ExternalObject>(v));
    }
    // Reached only if kind_of returns a value outside the cases listed; the result is then None.
    Py_RETURN_NONE;
}

}  // namespace calvora::ext
