// The module's internal error, raised for a broken invariant that reaches the boundary.
// Falls back to SystemError while the type registry is not built yet.
#include "ext/boundary.hpp"

#include "ext/types.hpp"

namespace calvora::ext {

void raise_internal_error(const char* message) {
    PyObject* cls = types().internal_error;
    PyErr_SetString(cls ? cls : PyExc_SystemError, message);
}

}  // namespace calvora::ext
