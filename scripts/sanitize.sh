#!/usr/bin/env bash
# Sanitizer runs. Builds live in build/sanitize/*; any report fails the run.
#   bash scripts/sanitize.sh short            the module under ASan+UBSan on the fast subset: the
#                                              object model, the fuzz corpus replay, the thread
#                                              stress, the resource tests, the command line (whose
#                                              subprocesses each end in a leak check) and the Arrow
#                                              demand reader (scripts/test.sh runs it)
#   bash scripts/sanitize.sh module [ARGS]    the module under ASan+UBSan, pytest ARGS (default:
#                                              the fast subset)
#   bash scripts/sanitize.sh examples         scripts/example.sh on the module under ASan+UBSan
#   bash scripts/sanitize.sh engine [ARGS]    the engine tests under ASan+UBSan+LeakSanitizer
#   bash scripts/sanitize.sh threads [ARGS]   the engine tests under ThreadSanitizer, the parallel
#                                              loops on plain threads (CALVORA_PLAIN_THREADS)
#   bash scripts/sanitize.sh long             all of it: the whole Python suite and the examples
#                                              on the module, the engine under both (~15 min)
# The module runs in the stock interpreter with the ASan runtime preloaded and PYTHONMALLOC=malloc,
# so that the interpreter's own allocations go through ASan too. What lives until exit by design
# (interned strings, pydantic-core's module state) is suppressed; any leak, overflow, bad free or
# undefined behaviour in the module fails the run. Needs the venv made by `scripts/setup.sh dev`.
set -euo pipefail
ROOT="$(cd "$(dirname "${BASH_SOURCE[0]}")/.." && pwd)"
BUILD="$ROOT/build/sanitize"
PY="$ROOT/.venv/bin/python"
WHAT="${1:-short}"; [ $# -gt 0 ] && shift
FAST=(tests/python/test_object.py tests/python/test_fuzz_corpus.py tests/python/test_stress.py
      tests/python/test_resources.py tests/python/test_cli.py tests/python/test_arrow_demands.py)
FLAGS="-fsanitize=address,undefined -fno-sanitize-recover=undefined -fno-omit-frame-pointer"
export UBSAN_OPTIONS=print_stacktrace=1:halt_on_error=1
# GCC 12's sanitizer runtime takes a dynamic TLS block whose address happens to fall 16 bytes into
# a page for an old glibc's block with a header, reads a range from before it, and the leak check's
# tracer then dies scanning that range ("Tracer caught signal 11"), in a process picked by where
# malloc put the block. Not following __tls_get_addr only leaves dynamic TLS unscanned for roots;
# leaks are still found.
NO_TLS_GUESS=intercept_tls_get_addr=0

say() { printf '==> sanitize: %s\n' "$*" >&2; }

module_env() {
    # -O1 and line tables only: the build is part of every scripts/test.sh run.
    bash "$ROOT/scripts/stage.sh" "$BUILD/module" -DCMAKE_BUILD_TYPE=RelWithDebInfo \
        -DCMAKE_CXX_FLAGS_RELWITHDEBINFO="-O1 -g1 -DNDEBUG" -DCMAKE_CXX_FLAGS="$FLAGS" \
        -DCMAKE_MODULE_LINKER_FLAGS="-fsanitize=address,undefined"
    # The interpreter's interned strings, and pydantic-core's module state, live until exit.
    printf 'leak:PyUnicode_New\nleak:resize_compact\nleak:_pydantic_core\n' > "$BUILD/lsan.supp"
    # No quarantine: the object-model tests measure that failed copies give their memory back.
    export ASAN_OPTIONS=detect_leaks=1:quarantine_size_mb=0:$NO_TLS_GUESS LSAN_OPTIONS="suppressions=$BUILD/lsan.supp:print_suppressions=0"
    # Preloaded into the interpreter only (not into the shells around it). The C++ runtime too, so
    # that ASan finds the real __cxa_throw at start-up: wheels with their own copy (matplotlib's)
    # otherwise fail its check when they throw.
    PRELOAD="$(g++ -print-file-name=libasan.so) $(g++ -print-file-name=libstdc++.so.6)"
    export PYTHONMALLOC=malloc PYTHONPATH="$BUILD/module/pkg"
}

run_module() {
    say "Python tests on the module under ASan+UBSan: ${*:-the fast subset}"
    (module_env; cd "$ROOT"; [ $# -gt 0 ] || set -- "${FAST[@]}"
     LD_PRELOAD="$PRELOAD" "$PY" -m pytest -q -p no:cacheprovider "$@")
}

run_examples() {
    say "the examples on the module under ASan+UBSan"
    (module_env; CALVORA_CMD="env LD_PRELOAD=${PRELOAD// /:} $PY -m Calvora" bash "$ROOT/scripts/example.sh" >/dev/null)
}

# The engine tests in their own build with the given flags, then ctest with ARGS.
run_engine() {
    local name="$1" flags="$2"; shift 2
    cmake -S "$ROOT" -B "$BUILD/$name" -G Ninja -DCALVORA_BUILD_MODULE=OFF -DCALVORA_BUILD_TESTS=ON \
        -DCMAKE_BUILD_TYPE=RelWithDebInfo -DCMAKE_CXX_FLAGS="$flags" -DCMAKE_EXE_LINKER_FLAGS="$flags" >/dev/null
    cmake --build "$BUILD/$name" -j 2 >&2
    ctest --test-dir "$BUILD/$name" --output-on-failure -j 2 "$@"
}

case "$WHAT" in
    short) run_module ;;
    module) run_module "$@" ;;
    examples) run_examples ;;
    engine)
        say "engine tests under ASan+UBSan+LeakSanitizer"
        ASAN_OPTIONS=detect_leaks=1:$NO_TLS_GUESS run_engine engine "$FLAGS" "$@" ;;
    threads)
        say "engine tests under ThreadSanitizer, parallel loops on plain threads"
        # A chain a million procedures deep recurses until the stack guard stops it, tens of
        # thousands of frames down: deeper than ThreadSanitizer's fixed shadow call stack.
        TSAN_OPTIONS=halt_on_error=1:second_deadlock_stack=1 \
            run_engine threads "-fsanitize=thread -DCALVORA_PLAIN_THREADS -fno-omit-frame-pointer" \
            -E DeepChainsEndAsUndefinedOnEveryKindOfThread "$@" ;;
    long)
        run_module tests/python
        run_examples
        bash "$0" engine
        bash "$0" threads ;;
    *) echo "usage: $0 short|module|examples|engine|threads|long [args]" >&2; exit 2 ;;
esac
