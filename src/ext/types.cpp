// The registry of the module's type objects: built once per process, under a lock, the first time
// a module object is executed; afterwards only read.
#include "ext/types.hpp"

#include "ext/values.hpp"

namespace calvora::ext {

namespace {
Types g_types;
PyMutex g_types_mutex;
bool g_types_ready = false;
}  // namespace

const Types& types() noexcept { return g_types; }

bool ensure_types() {
    PyMutex_Lock(&g_types_mutex);
    struct Unlock {
        ~Unlock() { PyMutex_Unlock(&g_types_mutex); }
    } unlock;
    if (g_types_ready) return true;
    if (!import_datetime_api()) return false;
    Types t;
    t.internal_error = PyErr_NewExceptionWithDoc(
        "Calvora.InternalError",
        "A broken internal invariant of the runtime. Derives from BaseException: it signals a defect,\n"
        "not a problem of the program or demand.",
        PyExc_BaseException, nullptr);
    if (!t.internal_error) return false;
    if (!(t.program = create_program_type())) return false;
    if (!(t.null_demand = create_null_demand_type())) return false;
    if (!(t.external_object = create_external_object_type())) return false;
    if (!(t.price_wrapper = create_price_wrapper_type())) return false;
    if (!(t.unitary_demand = create_unitary_demand_type())) return false;
    if (!(t.matrix_procedure = create_matrix_procedure_type())) return false;
    if (!(t.matrix_row = create_matrix_row_type())) return false;
    if (!(t.table_spec = create_table_spec_type())) return false;
    if (!(t.table_chunk_generator = create_table_chunk_generator_type())) return false;
    if (!(t.table_stream = create_table_stream_type())) return false;
    if (!(t.arrow_prices = create_arrow_prices_type())) return false;
    g_types = t;
    g_types_ready = true;
    return true;
}

}  // namespace calvora::ext
