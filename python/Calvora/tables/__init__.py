"""Price tables and where they go: enumerating a product's demands, tables as Arrow record
batches, the files and databases they are written to (published whole), charts, and tables
on Dask. Charts and Dask need their extras and are imported from their own modules."""

from .generate import (
    DEFAULT_CHUNK_SIZE,
    PriceTable,
    ProductFormat,
    Progress,
    TableRange,
    TableStats,
    generate_demand_datas,
    generate_tables,
    layout,
    product_batches,
    table_ranges,
    table_readers,
    table_rows,
    write_tables,
)
from .outputs import output_path, write_batches

__all__ = [
    "DEFAULT_CHUNK_SIZE", "PriceTable", "ProductFormat", "Progress", "TableRange", "TableStats",
    "generate_demand_datas", "generate_tables", "layout", "output_path", "product_batches", "table_ranges",
    "table_readers", "table_rows", "write_batches", "write_tables",
]
