// Program's builders of the procedures that read variables (add_varname_procedure) and bind
// environments around a sub-procedure (add_setenv_procedure, add_setfallback_procedure).
#include "ext/program.hpp"

namespace calvora::ext {

namespace {

using Mode = Hold::Mode;

// Shared by add_setenv_procedure and add_setfallback_procedure: same three parameters and
// conversions, with EnvProcedure built from the environment and the sub-procedure index.
template <class EnvProcedure>
PyObject* add_environment_procedure(const Signature& sig, PyObject* self, PyObject* const* args, Py_ssize_t nargs,
                                    PyObject* kwnames) {
    Arguments a(sig);
    Hold hold;
    ProgramValue& program = program_of(self);
    if (!enter(sig, args, nargs, kwnames, a, hold, program.hold, Mode::Exclusive)) return nullptr;
    ProcedureIndex index = 0, proc = 0;
    Environment environment;
    // The environment must be a dict of str to float. Its first bad key or value aborts the call
    // with a note naming "environment", and the procedure index converts only after the
    // environment succeeds.
    if (!convert(a, 0, to_u64, index) || !convert(a, 1, to_environment, environment) ||
        !convert(a, 2, to_u64, proc))
        return nullptr;
    return register_procedure(program, index, EnvProcedure{std::move(environment), proc});
}

}  // namespace

PyObject* program_add_varname_procedure(PyObject* self, PyObject* const* args, Py_ssize_t nargs,
                                        PyObject* kwnames) {
    static const Signature sig("Program.add_varname_procedure", {"index", "varname", "default"});
    Arguments a(sig);
    Hold hold;
    ProgramValue& program = program_of(self);
    if (!enter(sig, args, nargs, kwnames, a, hold, program.hold, Mode::Exclusive)) return nullptr;
    ProcedureIndex index = 0;
    std::string name;
    double default_value = 0.0;
    // `default` goes through to_double, so any object PyFloat_AsDouble accepts (ints included) is
    // taken.
    if (!convert(a, 0, to_u64, index) || !convert(a, 1, to_string, name) ||
        !convert(a, 2, to_double, default_value))
        return nullptr;
    return register_procedure(program, index, GetVariable{std::move(name), default_value});
}

PyObject* program_add_setenv_procedure(PyObject* self, PyObject* const* args, Py_ssize_t nargs, PyObject* kwnames) {
    static const Signature sig("Program.add_setenv_procedure", {"index", "environment", "proc"});
    // The two environment builders share one parameter list; only the procedure type given to the
    // template differs.
    return add_environment_procedure<SetEnv>(sig, self, args, nargs, kwnames);
}

PyObject* program_add_setfallback_procedure(PyObject* self, PyObject* const* args, Py_ssize_t nargs,
                                            PyObject* kwnames) {
    static const Signature sig("Program.add_setfallback_procedure", {"index", "environment", "proc"});
    return add_environment_procedure<SetFallback>(sig, self, args, nargs, kwnames);
}

}  // namespace calvora::ext
