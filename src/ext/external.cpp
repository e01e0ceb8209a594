// ExternalObject: a (name, id) reference to a record of an external namespace. Python classes may
// subclass it; equality is by name and id, the ordering operators refuse, and it is unhashable.
// The alternative constructors read a 2-tuple or search a text such as "(catalog.item, 42)" with
// a regular expression compiled once per process; both always build the base class.
#include "ext/external.hpp"

#include <charconv>
#include <cstdint>
#include <memory>
#include <string>
#include <string_view>

#define PCRE2_CODE_UNIT_WIDTH 8
#include <pcre2.h>

#include "ext/convert.hpp"
#include "ext/object.hpp"
#include "ext/types.hpp"
#include "ext/values.hpp"

namespace calvora::ext {

namespace {

const calvora::ExternalObject& reference_of(PyObject* self) { return value_of<calvora::ExternalObject>(self); }

PyObject* external_object_new(PyTypeObject* type, PyObject* args, PyObject* kwargs) {
    static const Signature sig("ExternalObject.__init__", {"name", "id"});
    Arguments a(sig);
    if (!bind_arguments(sig, args, kwargs, a)) return nullptr;
    calvora::ExternalObject value;
    if (!convert(a, 0, to_string, value.name) || !convert(a, 1, to_u64, value.id)) return nullptr;
    return make_instance(type, std::move(value));
}

PyObject* external_object_richcompare(PyObject* self, PyObject* other, int op) {
    if (!is_own_instance(other, &ModuleState::external_object)) Py_RETURN_NOTIMPLEMENTED;
    if (!check_equality_operator(op)) return nullptr;
    const bool equal = reference_of(self) == reference_of(other);
    return PyBool_FromLong(equal == (op == Py_EQ));
}

// The reference pattern: a run of name characters, a comma with optional white space around it,
// and a run of decimal digits. Under PCRE2_UCP, PCRE2 10.42 (the one built against) gives \w only
// letters, numbers and "_": no combining marks, no connector punctuation, no join controls
// (U+200C, U+200D), while it takes in other numbers such as "²". So the word class is spelled out as Unicode defines it for regular
// expressions (alphabetic, marks, decimal digits, connector punctuation, join controls), and white
// space as the White_Space property, which PCRE2's \s slightly exceeds (U+180E). \d is \p{Nd}
// under PCRE2_UCP.
// The lookbehind only skips work: a match cannot start inside a run of name characters unless it
// could start at the run's first one (what follows the whole run decides both), so the leftmost
// match is the same, and a long run is scanned once instead of once per character (without it,
// 40,000 letters and a comma took 20 seconds).
constexpr char kNameClass[] = "[\\p{Alphabetic}\\p{M}\\p{Nd}\\p{Pc}\\p{Join_Control}._\\-]";
constexpr char kSpace[] = "\\p{White_Space}";

std::string reference_pattern() {
    return std::string("(?<!") + kNameClass + ")(?P<name>" + kNameClass + "+)" + kSpace + "*," + kSpace +
           "*(?P<id>\\d+)";
}

struct CompiledPattern {
    pcre2_code* code = nullptr;
    std::string error;  // why compilation failed, when `code` is null
    std::uint32_t name_group = 0, id_group = 0;
};

// Compiled on first use under the initialisation guard of a function-local static; read-only
// afterwards and shared by every thread. Match data is per call.
const CompiledPattern& compiled_reference_pattern() {
    static const CompiledPattern compiled = [] {
        CompiledPattern c;
        const std::string pattern = reference_pattern();
        int error = 0;
        PCRE2_SIZE offset = 0;
        // MATCH_INVALID_UTF: a str holding lone surrogates is encoded with them kept; they match
        // nothing, so the rest of the text is still searched.
        c.code = pcre2_compile(reinterpret_cast<PCRE2_SPTR>(pattern.data()), pattern.size(),
                               PCRE2_UTF | PCRE2_UCP | PCRE2_MATCH_INVALID_UTF, &error, &offset, nullptr);
        if (!c.code) {
            PCRE2_UCHAR message[256];
            pcre2_get_error_message(error, message, sizeof message);
            c.error = "cannot compile the reference pattern: " + std::string(reinterpret_cast<char*>(message));
            return c;
        }
        c.name_group = static_cast<std::uint32_t>(
            pcre2_substring_number_from_name(c.code, reinterpret_cast<PCRE2_SPTR>("name")));
        c.id_group = static_cast<std::uint32_t>(
            pcre2_substring_number_from_name(c.code, reinterpret_cast<PCRE2_SPTR>("id")));
        return c;
    }();
    return compiled;
}

struct MatchDataDeleter {
    void operator()(pcre2_match_data* data) const noexcept { pcre2_match_data_free(data); }
};

// The UTF-8 form of a str; lone surrogates are kept as their three-byte forms (which the pattern
// never matches) instead of failing. `holder` keeps the bytes alive when they had to be made.
bool utf8_of(PyObject* text, std::string_view& out, PyRef& holder) {
    Py_ssize_t size = 0;
    if (const char* utf8 = PyUnicode_AsUTF8AndSize(text, &size)) {
        out = std::string_view(utf8, static_cast<std::size_t>(size));
        return true;
    }
    if (!PyErr_ExceptionMatches(PyExc_UnicodeEncodeError)) return false;
    PyErr_Clear();
    holder = PyRef::steal(PyUnicode_AsEncodedString(text, "utf-8", "surrogatepass"));
    if (!holder) return false;
    out = std::string_view(PyBytes_AS_STRING(holder.get()), static_cast<std::size_t>(PyBytes_GET_SIZE(holder.get())));
    return true;
}

void raise_bad_reference_string(PyObject* text) {
    PyErr_Format(PyExc_ValueError, "Expected a string with the format `(name, id)`, got '%U'", text);
}

// Only ASCII digits make an id, and it must fit 64 bits; the pattern's \d also admits other
// scripts' digits.
bool parse_id(std::string_view digits, std::uint64_t& out) {
    const char* end = digits.data() + digits.size();
    const auto [stop, error] = std::from_chars(digits.data(), end, out);
    return error == std::errc{} && stop == end;
}

PyObject* external_object_from_tuple(PyObject* cls, PyObject* const* args, Py_ssize_t nargs, PyObject* kwnames) {
    static const Signature sig("ExternalObject.from_tuple", {"ob"});
    Arguments a(sig);
    if (!bind_arguments(sig, args, nargs, kwnames, a)) return nullptr;
    // `ob` accepts any object, so a failed conversion is the method's own error, without a note.
    calvora::ExternalObject value;
    if (!to_reference_tuple(a[0], value)) return nullptr;
    return new_external_object(state_of_class(cls), std::move(value));
}

PyObject* external_object_from_reference_string(PyObject* cls, PyObject* const* args, Py_ssize_t nargs,
                                                PyObject* kwnames) {
    static const Signature sig("ExternalObject.from_reference_string", {"ob"});
    Arguments a(sig);
    if (!bind_arguments(sig, args, nargs, kwnames, a)) return nullptr;
    PyObject* text = a[0];
    if (!PyUnicode_Check(text)) {
        raise_not_instance(text, "str");
        return nullptr;
    }
    const CompiledPattern& pattern = compiled_reference_pattern();
    if (!pattern.code) {
        raise_internal_error(pattern.error.c_str());
        return nullptr;
    }
    std::string_view subject;
    PyRef holder;
    if (!utf8_of(text, subject, holder)) return nullptr;
    // One pair of enclosing parentheses is dropped; an unbalanced one stays and is skipped by
    // the unanchored search.
    if (subject.size() >= 2 && subject.front() == '(' && subject.back() == ')')
        subject = subject.substr(1, subject.size() - 2);

    std::unique_ptr<pcre2_match_data, MatchDataDeleter> match(
        pcre2_match_data_create_from_pattern(pattern.code, nullptr));
    if (!match) return PyErr_NoMemory();
    const int rc = pcre2_match(pattern.code, reinterpret_cast<PCRE2_SPTR>(subject.data()), subject.size(), 0, 0,
                               match.get(), nullptr);
    if (rc == PCRE2_ERROR_NOMATCH) {
        raise_bad_reference_string(text);
        return nullptr;
    }
    if (rc == PCRE2_ERROR_NOMEMORY) return PyErr_NoMemory();
    if (rc < 0) {
        PCRE2_UCHAR message[256];
        pcre2_get_error_message(rc, message, sizeof message);
        PyErr_Format(PyExc_RuntimeError, "Cannot search the reference string: %s", reinterpret_cast<char*>(message));
        return nullptr;
    }
    const PCRE2_SIZE* ovector = pcre2_get_ovector_pointer(match.get());
    const auto group = [&](std::uint32_t n) {
        return subject.substr(ovector[2 * n], ovector[2 * n + 1] - ovector[2 * n]);
    };
    calvora::ExternalObject value;
    if (!parse_id(group(pattern.id_group), value.id)) {
        raise_bad_reference_string(text);
        return nullptr;
    }
    value.name.assign(group(pattern.name_group));
    return new_external_object(state_of_class(cls), std::move(value));
}

PyMethodDef external_object_methods[] = {
    {"from_tuple", method<external_object_from_tuple>(), METH_FASTCALL | METH_KEYWORDS | METH_CLASS,
     "from_tuple($cls, ob)\n--\n\nCreate an external object from a tuple of `(name, id)`."},
    {"from_reference_string", method<external_object_from_reference_string>(),
     METH_FASTCALL | METH_KEYWORDS | METH_CLASS,
     // Text fixed by the module's interface, oddities included: keep it byte for byte.
     "from_reference_string($cls, ob)\n--\n\nCreate an external object from a string with format `(name, id)` "
     "-- the\nparenthesis are optional, but they MUST match if present."},
    {nullptr, nullptr, 0, nullptr},
};

}  // namespace

PyObject* new_external_object(const ModuleState& state, calvora::ExternalObject value) {
    return make_instance(state.external_object, std::move(value));
}

// Subclassable by Python classes, and immutable like every class of the module: a subclass gets
// its own type object, so nothing a program does to it changes the type shared by the process.
PyTypeObject* create_external_object_type(PyObject* module) {
    return create_type<calvora::ExternalObject>(module, 
        "Calvora.ExternalObject",
        "ExternalObject(name, id)\n--\n\n"
        "A value living in an external namespace, such as a model of an ERP system.\n"
        "It is identified within that namespace by an unsigned 64-bit id.",
        {
            {Py_tp_new, slot<external_object_new>()},
            {Py_tp_methods, external_object_methods},
            {Py_tp_richcompare, slot<external_object_richcompare>()},
        },
        Py_TPFLAGS_BASETYPE);
}

}  // namespace calvora::ext
