// Slice sizing, the freeing of abandoned results, and the trimming of freed memory after large calls.
#include "ext/long_call.hpp"

#include <algorithm>
#include <atomic>
#include <csignal>

#include "ext/pyref.hpp"

#if defined(__GLIBC__)
#include <malloc.h>
#endif

namespace calvora::ext {

namespace {

// The first slice measures the pace: a few milliseconds for most programs, and as large as the
// usual chunk sizes, so that those are priced in one slice as before. Growth is capped so that one
// quick slice (a cache-warm start) cannot make the next one seconds long.
constexpr std::uint64_t kFirstSlice = 16384;
constexpr std::uint64_t kMaxGrowth = 8;
// Below this many items a call's workers hold too little to be worth a trim.
constexpr std::uint64_t kTrimFrom = std::uint64_t{1} << 18;
// Abandoned lists below this many items are freed in a few milliseconds: not worth a thread.
constexpr std::size_t kFreeApartFrom = std::size_t{1} << 16;
// Items freed between two releases of the lock: a few milliseconds of work.
constexpr Py_ssize_t kFreePiece = Py_ssize_t{1} << 14;
constexpr const char* kAbandoned = "Calvora abandoned result";

// The freeing thread's body, called by threading with the capsule that owns the list. It holds no
// object with a destructor across the lock's release: a thread that finds the interpreter gone
// when it retakes the lock is ended there by unwinding.
PyObject* free_abandoned(PyObject*, PyObject* capsule) {
    auto* list = static_cast<PyObject*>(PyCapsule_GetPointer(capsule, kAbandoned));
    if (!list) return nullptr;
    PyObject** items = reinterpret_cast<PyListObject*>(list)->ob_item;
    const Py_ssize_t size = PyList_GET_SIZE(list);
    for (Py_ssize_t i = 0; i < size; ++i) {
        Py_CLEAR(items[i]);
        if ((i + 1) % kFreePiece == 0) {
            Py_BEGIN_ALLOW_THREADS Py_END_ALLOW_THREADS
        }
    }
    Py_RETURN_NONE;  // the list itself, now empty, goes with the capsule
}

PyMethodDef free_abandoned_def = {"free_abandoned", free_abandoned, METH_O, nullptr};

// The capsule's context, when set: the collector was paused for the list and resumes once it is freed.
const char kResume = 1;

void drop_list(PyObject* capsule) {
    Py_XDECREF(static_cast<PyObject*>(PyCapsule_GetPointer(capsule, kAbandoned)));
    if (PyCapsule_GetContext(capsule) == &kResume) PyGC_Enable();
}

// Starts the freeing thread over the capsule; false with an error set if it could not start.
bool start_freeing(PyObject* capsule) {
    PyRef target = PyRef::steal(PyCFunction_New(&free_abandoned_def, nullptr));
    PyRef threading = PyRef::steal(PyImport_ImportModule("threading"));
    if (!target || !threading) return false;
    PyRef thread_type = PyRef::steal(PyObject_GetAttrString(threading.get(), "Thread"));
    PyRef no_args = PyRef::steal(PyTuple_New(0));
    PyRef kwargs = PyRef::steal(Py_BuildValue("{s:O,s:(O),s:s}", "target", target.get(), "args", capsule, "name",
                                              "Calvora: freeing an abandoned result"));
    if (!thread_type || !no_args || !kwargs) return false;
    PyRef thread = PyRef::steal(PyObject_Call(thread_type.get(), no_args.get(), kwargs.get()));
    if (!thread) return false;
    return PyRef::steal(PyObject_CallMethod(thread.get(), "start", nullptr)).get() != nullptr;
}

std::uint64_t round_down(std::uint64_t n, std::uint64_t granule) noexcept {
    return std::max(granule, n - n % granule);
}

}  // namespace

SliceClock::SliceClock(std::uint64_t granule, std::uint64_t most) noexcept
    : granule_(std::max<std::uint64_t>(granule, 1)),
      most_(round_down(most, granule_)),
      size_(std::min(most_, round_down(kFirstSlice, granule_))) {}

std::uint64_t SliceClock::next(std::uint64_t left) const noexcept { return std::min(size_, left); }

void SliceClock::stop(std::uint64_t count) noexcept {
    const auto elapsed = std::chrono::steady_clock::now() - started_;
    const auto ns = static_cast<double>(std::max<std::int64_t>(elapsed.count(), 1));
    const double paced = static_cast<double>(count) * static_cast<double>(kTarget.count()) / ns;
    const double cap = static_cast<double>(std::max(size_, count)) * kMaxGrowth;
    const double wanted = std::min({paced, cap, static_cast<double>(most_)});
    size_ = round_down(static_cast<std::uint64_t>(wanted), granule_);
}

bool handles_signals() {
    // threading's own idea of the main thread, asked once. Not a function-local static: asking
    // runs Python code, which may let another thread in to wait on the same initialisation.
    static std::atomic<unsigned long> main_ident{0};
    unsigned long ident = main_ident.load(std::memory_order_relaxed);
    if (ident == 0) {
        if (PyRef threading = PyRef::steal(PyImport_ImportModule("threading")))
            if (PyRef thread = PyRef::steal(PyObject_CallMethod(threading.get(), "main_thread", nullptr)))
                if (PyRef id = PyRef::steal(PyObject_GetAttrString(thread.get(), "ident")))
                    ident = PyLong_AsUnsignedLong(id.get());
        if (PyErr_Occurred() || ident == static_cast<unsigned long>(-1)) {
            // A signal that came during the lookup ran its handler there; it is armed again for
            // the caller's next check rather than lost with the lookup's error.
            const bool interrupted = PyErr_ExceptionMatches(PyExc_KeyboardInterrupt);
            PyErr_Clear();
            if (interrupted) PyErr_SetInterruptEx(SIGINT);
            return true;  // unknown: slicing is always correct
        }
        main_ident.store(ident, std::memory_order_relaxed);
    }
    return PyThread_get_thread_ident() == ident;
}

void abandon(PyRef list, std::size_t filled, PausedCollector& paused) {
    if (filled < kFreeApartFrom) return;  // freed here, as `list` goes; `paused` resumes the collector
    PyObject* error = PyErr_GetRaisedException();
    // The capsule owns the list from here, and the collector's pause: whichever of this thread
    // and the freeing one lets go of it last frees what is left of the list and resumes it.
    if (PyRef capsule = PyRef::steal(PyCapsule_New(list.get(), kAbandoned, drop_list))) {
        list.release();
        if (paused.hand_over()) PyCapsule_SetContext(capsule.get(), const_cast<char*>(&kResume));
        if (!start_freeing(capsule.get())) PyErr_Clear();  // `capsule` frees the list here instead
    } else {
        PyErr_Clear();
    }
    PyErr_SetRaisedException(error);
}

void give_back_memory(std::uint64_t items) {
#if defined(__GLIBC__)
    if (items < kTrimFrom) return;
    ReleasedGil unlocked;
    malloc_trim(0);
#else
    (void)items;
#endif
}

}  // namespace calvora::ext
