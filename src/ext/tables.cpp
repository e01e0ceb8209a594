// TableSpec (products: a shared Program plus their attributes, table attributes and columns) and
// TableChunkGenerator (one table's rows, priced a chunk per __next__). Rows are addressed by
// number through the engine's TablePlan and priced on the pool with the interpreter lock released
// (see table_rows.hpp). Both classes hold Python references to programs, so both take part in
// garbage collection.
#include <limits>
#include <optional>
#include <span>
#include <vector>

#include "ext/tables.hpp"

#include "core/tables/table_cursor.hpp"
#include "core/tables/tables.hpp"
#include "ext/demand.hpp"
#include "ext/program.hpp"
#include "ext/table_rows.hpp"
#include "ext/table_stream.hpp"
#include "ext/types.hpp"
#include "ext/values.hpp"

namespace calvora::ext {

namespace {

using Mode = Hold::Mode;

// The state behind a TableSpec instance. `hold` guards `products`: add_product takes it
// exclusively, and the readers take it shared. `products` grows only through add_product, and
// clear empties it.
struct TableSpecValue {
    HoldFlag hold;
    std::vector<TableSpecEntry> products;

    // Reports each product's Program reference to the garbage collector, so that cycles through a
    // program can be found and broken.
    int traverse(visitproc visit, void* arg) const {
        for (const TableSpecEntry& product : products) Py_VISIT(product.program.get());
        return 0;
    }
    void clear() noexcept {
        // Detach first: dropping a reference must not find a half-emptied list.
        std::vector<TableSpecEntry> dropped = std::move(products);
        // A moved-from vector is only guaranteed to be valid, not empty. Clearing it leaves the
        // instance empty before `dropped` releases the programs at the end of the scope.
        products.clear();
    }
};

// The iteration state of one TableChunkGenerator: a private plan of one product's table and a row
// cursor that moves forward by up to `chunk_size` on each successful __next__.
struct TableChunkGeneratorValue {
    HoldFlag hold;
    PyRef program;  // nullptr only once the collector has cleared it
    // Built once by make_table from the product and the seed. Its size bounds the cursor, and its
    // width shapes each chunk.
    TablePlan table;
    // At least 1, since iter_table_chunks turns a requested 0 into 1. Every chunk that is handed
    // out therefore moves the cursor forward.
    std::uint64_t chunk_size;
    std::uint64_t next_row = 0;  // the first row of the next chunk

    int traverse(visitproc visit, void* arg) const {
        Py_VISIT(program.get());
        return 0;
    }
    void clear() noexcept { program.reset(); }
};

// Typed access to the C++ value stored inside an instance of each class.
TableSpecValue& table_spec_of(PyObject* self) { return value_of<TableSpecValue>(self); }
TableChunkGeneratorValue& generator_of(PyObject* self) { return value_of<TableChunkGeneratorValue>(self); }

// ---- Conversions of add_product's arguments ------------------------------------------------

bool check_tuple(PyObject* o, Py_ssize_t size) {
    if (!PyTuple_Check(o)) {
        raise_not_instance(o, "tuple");
        return false;
    }
    if (PyTuple_GET_SIZE(o) != size) {
        PyErr_Format(PyExc_TypeError, "expected a tuple of %zd items, got %zd", size, PyTuple_GET_SIZE(o));
        return false;
    }
    return true;
}

// An attribute as given: the owner is only matched once every argument has converted.
struct GivenAttr {
    // The raw owner text. add_product maps it with attr_owner_from_name only after all four
    // arguments have converted, so a bad owner is reported after any type error in the later
    // arguments.
    std::string owner;
    AttrSpec spec;
};

// Converts an `(included, sample)` pair. `included` must be a real bool, and the sample goes
// through to_optional_typed_value. The && chain stops at the first failure and leaves that item's
// Python error set.
bool to_domain(PyObject* o, DomainSpec& out) {
    return check_tuple(o, 2) && to_bool_strict(PyTuple_GET_ITEM(o, 0), out.included) &&
           to_optional_typed_value(PyTuple_GET_ITEM(o, 1), out.sample);
}

// Converts each `(owner, name, domains)` item. An item is appended only once all its parts have
// converted. On failure, `out` may already hold earlier items; add_product discards them because
// it returns at once.
bool to_given_attrs(PyObject* o, std::vector<GivenAttr>& out) {
    return for_each_item(o, [&](PyObject* item) {
        if (!check_tuple(item, 3)) return false;
        GivenAttr attr;
        if (!to_string(PyTuple_GET_ITEM(item, 0), attr.owner) || !to_string(PyTuple_GET_ITEM(item, 1), attr.spec.name))
            return false;
        if (!for_each_item(PyTuple_GET_ITEM(item, 2), [&](PyObject* domain) {
                // The domain is added before the size check, so the count checked includes it.
                // Conversion of the kMaxDomains+1-th domain succeeds, and then that domain raises
                // OverflowError.
                if (!to_domain(domain, attr.spec.domains.emplace_back())) return false;
                if (attr.spec.domains.size() <= kMaxDomains) return true;
                PyErr_Format(PyExc_OverflowError, "an attribute has at most %zu domains", kMaxDomains);
                return false;
            }))
            return false;
        out.push_back(std::move(attr));
        return true;
    });
}

// Converts each `(attrs, by_value, visible)` item into a column. The indices are taken as given
// here; add_product later passes the whole table to check_attr_indices.
bool to_columns(PyObject* o, std::vector<ColumnSpec>& out) {
    return for_each_item(o, [&](PyObject* item) {
        ColumnSpec column;
        if (!check_tuple(item, 3) || !to_index_list(PyTuple_GET_ITEM(item, 0), column.attrs) ||
            !to_bool_strict(PyTuple_GET_ITEM(item, 1), column.by_value) ||
            !to_bool_strict(PyTuple_GET_ITEM(item, 2), column.visible))
            return false;
        out.push_back(std::move(column));
        return true;
    });
}

// ---- Back to Python -------------------------------------------------------------------------

PyObject* index_list(std::span<const std::uint64_t> indices) {
    // PyList_New leaves the slots NULL. An early return drops a partly filled list, and list
    // deallocation skips the NULL slots.
    PyRef list = PyRef::steal(PyList_New(static_cast<Py_ssize_t>(indices.size())));
    if (!list) return nullptr;
    for (std::size_t i = 0; i < indices.size(); ++i) {
        PyObject* item = PyLong_FromUnsignedLongLong(indices[i]);
        if (!item) return nullptr;
        // PyList_SET_ITEM steals `item`, so it needs no decref here.
        PyList_SET_ITEM(list.get(), static_cast<Py_ssize_t>(i), item);
    }
    return list.release();
}

// Rebuilds one attribute in the `(owner, name, domains)` form that add_product takes.
// attr_owner_name gives back the owner text, an absent sample becomes None, and each domain
// becomes an `(included, sample)` pair.
PyObject* attr_tuple(const ModuleState& state, const AttrSpec& attr) {
    PyRef domains = PyRef::steal(PyList_New(static_cast<Py_ssize_t>(attr.domains.size())));
    if (!domains) return nullptr;
    for (std::size_t i = 0; i < attr.domains.size(); ++i) {
        const DomainSpec& domain = attr.domains[i];
        PyRef sample = PyRef::steal(domain.sample ? from_typed_value(state, *domain.sample) : Py_NewRef(Py_None));
        if (!sample) return nullptr;
        // PyTuple_Pack takes its own references, so `sample` is released by its PyRef at the end
        // of the iteration. The bool singletons are borrowed.
        PyObject* pair = PyTuple_Pack(2, domain.included ? Py_True : Py_False, sample.get());
        if (!pair) return nullptr;
        PyList_SET_ITEM(domains.get(), static_cast<Py_ssize_t>(i), pair);
    }
    const std::string_view owner = attr_owner_name(attr.owner);
    // The `s#` formats with explicit lengths carry names that contain NUL bytes whole. `O` adds a
    // reference to `domains`, and the PyRef drops this function's own.
    return Py_BuildValue("(s#s#O)", owner.data(), static_cast<Py_ssize_t>(owner.size()), attr.name.data(),
                         static_cast<Py_ssize_t>(attr.name.size()), domains.get());
}

// A column in add_product's form: the attribute index list and the two flags as Python bools.
PyObject* column_tuple(const ColumnSpec& column) {
    PyRef attrs = PyRef::steal(index_list(column.attrs));
    if (!attrs) return nullptr;
    return PyTuple_Pack(3, attrs.get(), column.by_value ? Py_True : Py_False, column.visible ? Py_True : Py_False);
}

// ---- Table generation -----------------------------------------------------------------------

const TableSpecEntry* find_product(const TableSpecValue* spec, std::uint64_t index) {
    // Example: with 2 products, index 2 raises IndexError "Product index 2 out of range (2
    // products)".
    if (index < spec->products.size()) return &spec->products[index];
    PyErr_Format(PyExc_IndexError, "Product index %llu out of range (%zu products)",
                 static_cast<unsigned long long>(index), spec->products.size());
    return nullptr;
}

// Plans one table. The seed's date, quantity, start date and attributes form the TableSeed, and
// only the product's non-table attributes are left for the plan to vary row by row.
TablePlan make_table(const TableSpecEntry& product, const UnitaryDemand& seed) {
    return TablePlan(TableSeed{seed.date(), seed.quantity(), seed.start_date(), seed.attrs()},
                     non_table_attrs(product.table));
}

// ---- TableSpec ------------------------------------------------------------------------------

PyObject* table_spec_new(PyTypeObject* type, PyObject* args, PyObject* kwargs) {
    // The constructor accepts no arguments; bind_arguments rejects any that are passed. Each spec
    // starts with no products.
    static const Signature sig("TableSpec.__init__");
    Arguments a(sig);
    if (!bind_arguments(sig, args, kwargs, a)) return nullptr;
    return make_instance(type, TableSpecValue{});
}

// Appends one product. The spec is held exclusively, so shared readers never see `products`
// mid-push. On any failure it returns before the push_back, so the spec is unchanged.
PyObject* table_spec_add_product(PyObject* self, PyObject* const* args, Py_ssize_t nargs, PyObject* kwnames) {
    static const Signature sig("TableSpec.add_product", {"program", "attrs", "table_attrs", "columns"});
    Arguments a(sig);
    Hold hold;
    TableSpecValue* spec = &table_spec_of(self);
    if (!enter(sig, args, nargs, kwnames, a, hold, spec->hold, Mode::Exclusive)) return nullptr;
    ProgramValue* program = nullptr;
    Hold program_hold;
    std::vector<GivenAttr> given;
    ProductTable table;
    // The program is converted and held shared first and stays held while the remaining arguments
    // convert. The conversions short-circuit, so only the first bad argument is reported.
    if (!convert(a, 0, to_program, program) || !program_hold.acquire(program->hold, Mode::Shared) ||
        !convert(a, 1, to_given_attrs, given) || !convert(a, 2, to_index_list, table.table_attrs) ||
        !convert(a, 3, to_columns, table.columns))
        return nullptr;

    table.attrs.reserve(given.size());
    // Owners are resolved only here, after all conversions. For example, "demand" maps to its
    // owner, while "Demand" raises the ValueError below.
    for (GivenAttr& attr : given) {
        const auto owner = attr_owner_from_name(attr.owner);
        if (!owner) {
            const std::string message =
                "Invalid attribute owner '" + attr.owner + "'; expected 'demand', 'request' or 'commodity'";
            // The message is passed as a sized str object, so an owner containing NUL bytes is
            // kept whole. If making the str fails, that error stays set instead of the ValueError.
            if (PyRef text = PyRef::steal(
                    PyUnicode_FromStringAndSize(message.data(), static_cast<Py_ssize_t>(message.size()))))
                PyErr_SetObject(PyExc_ValueError, text.get());
            return nullptr;
        }
        attr.spec.owner = *owner;
        table.attrs.push_back(std::move(attr.spec));
    }
    // Checks the finished table as a whole. A returned message becomes a ValueError, and the
    // product is not added.
    if (auto message = check_attr_indices(table)) {
        PyErr_SetString(PyExc_ValueError, message->c_str());
        return nullptr;
    }
    // Stores a new reference to the caller's Program object itself, so procedures added to that
    // program later take effect in this product's tables.
    spec->products.push_back(TableSpecEntry{PyRef::borrow(a[0]), std::move(table)});
    Py_RETURN_NONE;
}

// Reads one product back under a shared hold. The result is a tuple `(attrs, table_attrs,
// columns)` of freshly built lists, without the program.
PyObject* table_spec_product_spec(PyObject* self, PyObject* const* args, Py_ssize_t nargs, PyObject* kwnames) {
    static const Signature sig("TableSpec.product_spec", {"index"});
    Arguments a(sig);
    Hold hold;
    TableSpecValue* spec = &table_spec_of(self);
    if (!enter(sig, args, nargs, kwnames, a, hold, spec->hold, Mode::Shared)) return nullptr;
    std::uint64_t index = 0;
    if (!convert(a, 0, to_u64, index)) return nullptr;
    const TableSpecEntry* product = find_product(spec, index);
    if (!product) return nullptr;
    const ProductTable& table = product->table;

    PyRef attrs = PyRef::steal(PyList_New(static_cast<Py_ssize_t>(table.attrs.size())));
    if (!attrs) return nullptr;
    for (std::size_t i = 0; i < table.attrs.size(); ++i) {
        PyObject* item = attr_tuple(state_of(self), table.attrs[i]);
        if (!item) return nullptr;
        PyList_SET_ITEM(attrs.get(), static_cast<Py_ssize_t>(i), item);
    }
    PyRef table_attrs = PyRef::steal(index_list(table.table_attrs));
    if (!table_attrs) return nullptr;
    PyRef columns = PyRef::steal(PyList_New(static_cast<Py_ssize_t>(table.columns.size())));
    if (!columns) return nullptr;
    for (std::size_t i = 0; i < table.columns.size(); ++i) {
        PyObject* item = column_tuple(table.columns[i]);
        if (!item) return nullptr;
        PyList_SET_ITEM(columns.get(), static_cast<Py_ssize_t>(i), item);
    }
    // PyTuple_Pack adds its own references; the three PyRefs release this function's references on
    // return.
    return PyTuple_Pack(3, attrs.get(), table_attrs.get(), columns.get());
}

PyObject* table_spec_product_count(PyObject* self, PyObject* const* args, Py_ssize_t nargs, PyObject* kwnames) {
    static const Signature sig("TableSpec.product_count");
    Arguments a(sig);
    Hold hold;
    TableSpecValue* spec = &table_spec_of(self);
    if (!enter(sig, args, nargs, kwnames, a, hold, spec->hold, Mode::Shared)) return nullptr;
    return PyLong_FromSize_t(spec->products.size());
}

// Prices a product's whole table in one call. The local reference keeps the program alive while
// table_items runs, even if the spec's own reference is dropped in the meantime.
PyObject* table_spec_generate_table(PyObject* self, PyObject* const* args, Py_ssize_t nargs, PyObject* kwnames) {
    static const Signature sig("TableSpec.generate_table", {"product", "seed"});
    Arguments a(sig);
    Hold hold;
    TableSpecValue* spec = &table_spec_of(self);
    if (!enter(sig, args, nargs, kwnames, a, hold, spec->hold, Mode::Shared)) return nullptr;
    std::uint64_t index = 0;
    std::shared_ptr<const UnitaryDemand> seed;
    if (!convert(a, 0, to_u64, index) || !convert(a, 1, to_demand, seed)) return nullptr;
    const TableSpecEntry* product = find_product(spec, index);
    if (!product) return nullptr;
    PyRef program = PyRef::borrow(product->program.get());
    return table_items(program.get(), make_table(*product, *seed));
}

// Makes a generator that owns its own program reference and its own TablePlan. Products added to
// the spec afterwards do not affect it. A `chunk_size` of 0 is treated as 1.
PyObject* table_spec_iter_table_chunks(PyObject* self, PyObject* const* args, Py_ssize_t nargs,
                                       PyObject* kwnames) {
    static const Signature sig("TableSpec.iter_table_chunks", {"product", "seed", "chunk_size"});
    Arguments a(sig);
    Hold hold;
    TableSpecValue* spec = &table_spec_of(self);
    if (!enter(sig, args, nargs, kwnames, a, hold, spec->hold, Mode::Shared)) return nullptr;
    std::uint64_t index = 0, chunk_size = 0;
    std::shared_ptr<const UnitaryDemand> seed;
    if (!convert(a, 0, to_u64, index) || !convert(a, 1, to_demand, seed) || !convert(a, 2, to_u64, chunk_size))
        return nullptr;
    const TableSpecEntry* product = find_product(spec, index);
    if (!product) return nullptr;
    // The generator type comes from the state of the module that made this spec.
    return make_instance(state_of(self).table_chunk_generator,
                         TableChunkGeneratorValue{{}, PyRef::borrow(product->program.get()), make_table(*product, *seed),
                                                  chunk_size == 0 ? 1 : chunk_size, 0});
}

// The Python method table. The two Arrow entry points are defined in table_stream.cpp and share
// these entries' calling convention.
PyMethodDef table_spec_methods[] = {
    {"add_product", method<table_spec_add_product>(), METH_FASTCALL | METH_KEYWORDS,
     "add_product($self, program, attrs, table_attrs, columns)\n--\n\n"
     "Add a product to the specification.\n\n"
     "`program` is the `Program` that prices the product.  `attrs` is a sequence of\n"
     "`(owner, name, domains)` tuples: `owner` is one of \"demand\", \"request\" or\n"
     "\"commodity\", `name` is the attribute's name, and `domains` is a sequence of pairs\n"
     "`(included, sample)`, where `included` is a bool and `sample` is None or a typed\n"
     "value.  `table_attrs` holds the indices into `attrs` of the attributes which make\n"
     "up whole tables.  `columns` is a sequence of tuples `(attrs, by_value, visible)`\n"
     "projecting the table format: a sequence of indices into `attrs` and two bools.\n"
     "The order of `attrs` is the canonical iteration order; see the package's own\n"
     "table-generation module for it."},
    {"product_spec", method<table_spec_product_spec>(), METH_FASTCALL | METH_KEYWORDS,
     "product_spec($self, index)\n--\n\n"
     "Read back a product's specification.\n\n"
     "This lets the caller check that a product's serialisation survives the trip\n"
     "through the module unchanged.  Returns `(attrs, table_attrs, columns)` in the form\n"
     "that `add_product` takes, rebuilt from lists and tuples; the program is not part\n"
     "of it."},
    {"product_count", method<table_spec_product_count>(), METH_FASTCALL | METH_KEYWORDS,
     "product_count($self)\n--\n\nThe number of products in the specification."},
    {"generate_table", method<table_spec_generate_table>(), METH_FASTCALL | METH_KEYWORDS,
     "generate_table($self, product, seed)\n--\n\n"
     "Generate the demands of one product's table and resolve their prices.\n\n"
     "`seed` is the unitary form of the table's demand seed (with the table-level attributes\n"
     "already applied).  The product's remaining attributes are iterated over their included\n"
     "domains in canonical order \u2014 first attribute outermost, matching the Python oracle's\n"
     "`generate_demand_datas` \u2014 and each resulting demand is executed.\n\n"
     "Return one item per demand: the domain index chosen for each non-table attribute (in\n"
     "canonical attribute order, indexing into the attribute's full domain list) and the resolved\n"
     "price (None for Undefined)."},
    {"iter_table_chunks", method<table_spec_iter_table_chunks>(), METH_FASTCALL | METH_KEYWORDS,
     "iter_table_chunks($self, product, seed, chunk_size)\n--\n\n"
     "Create a chunk-wise generator over one product's table demands.\n\n"
     "Each call to `TableChunkGenerator.__next__` generates and resolves the next\n"
     "`chunk_size` demands, so consumers see progress per chunk instead of waiting for\n"
     "the whole table.  See `generate_table` for the item semantics."},
    {"table_size", method<table_spec_table_size>(), METH_FASTCALL | METH_KEYWORDS, kTableSizeDoc},
    {"table_stream", method<table_spec_table_stream>(), METH_FASTCALL | METH_KEYWORDS, kTableStreamDoc},
    {nullptr, nullptr, 0, nullptr},
};

// ---- TableChunkGenerator --------------------------------------------------------------------

PyObject* generator_iter(PyObject* self) { return Py_NewRef(self); }

// Returns the next `(indices, prices)` chunk. As tp_iternext, it returns nullptr with no error set
// for StopIteration, and nullptr with an error set on failure. The exclusive hold keeps two
// callers from advancing the same cursor.
PyObject* generator_next(PyObject* self) {
    TableChunkGeneratorValue* g = &generator_of(self);
    Hold hold;
    if (!hold.acquire(g->hold, Mode::Exclusive)) return nullptr;
    if (!g->program) return nullptr;  // cleared by the collector: nothing more to give
    // Keeps the program alive even if a collection clears this generator meanwhile.
    PyRef program = PyRef::borrow(g->program.get());
    // A plan that reports no size is treated as having the largest possible one, so the row count
    // alone does not end its iteration.
    const std::uint64_t size = g->table.size().value_or(std::numeric_limits<std::uint64_t>::max());
    if (g->next_row >= size) return nullptr;  // StopIteration, now and on every later call
    // Example: with size 10, chunk_size 4 and next_row 8, count is 2. The following call finds 10
    // >= 10 and stops.
    const std::uint64_t count = std::min(g->chunk_size, size - g->next_row);
    PricedRows rows;
    bool consumed = false;
    // price_rows sets `consumed` when the rows were drawn even though pricing failed.
    if (!price_rows(program.get(), g->table, g->next_row, count, rows, consumed)) {
        if (consumed) g->next_row += count;  // a failed chunk stays drawn: the next call goes on after it
        return nullptr;
    }
    // The width tells chunk_of how many domain indices each row carries.
    PyObject* chunk = chunk_of(rows, g->table.width());
    // A chunk that could not be handed out (interrupted, out of memory) is priced again next time.
    if (chunk) g->next_row += count;
    return chunk;
}

const char kGeneratorDoc[] =
    "A chunk-wise generator of resolved table demands.\n\n"
    "Iterating it generates and executes the next `chunk_size` demands per step, so long\n"
    "tables stream: consumers get feedback per chunk instead of waiting for the whole\n"
    "table.  Yields `(indices, prices)` batches; see `TableSpec.generate_table` for the\n"
    "item semantics.";

}  // namespace

// Gives table_stream.cpp the spec's hold, to take before it reads products.
HoldFlag& table_spec_hold(PyObject* spec) { return table_spec_of(spec).hold; }

// The same look-up and IndexError as the methods in this file, for table_stream.cpp.
const TableSpecEntry* find_table_product(PyObject* spec, std::uint64_t index) {
    return find_product(&table_spec_of(spec), index);
}

// Registers TableSpec as a heap type bound to `module`, with a constructor and the methods above.
PyTypeObject* create_table_spec_type(PyObject* module) {
    return create_type<TableSpecValue>(module, 
        "Calvora.TableSpec", "TableSpec()\n--\n\nThe table-generation input: one product specification per product.",
        {{Py_tp_new, slot<table_spec_new>()}, {Py_tp_methods, table_spec_methods}});
}

// Generators cannot be made from Python, so each one comes from iter_table_chunks with a valid
// plan and a chunk_size of at least 1.
PyTypeObject* create_table_chunk_generator_type(PyObject* module) {
    return create_type<TableChunkGeneratorValue>(module, "Calvora.TableChunkGenerator", kGeneratorDoc,
                                                 {
                                                     {Py_tp_iter, reinterpret_cast<void*>(generator_iter)},
                                                     {Py_tp_iternext, slot<generator_next>()},
                                                 },
                                                 Py_TPFLAGS_DISALLOW_INSTANTIATION);
}

}  // namespace calvora::ext
