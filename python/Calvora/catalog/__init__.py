"""A description made ready to price: each product compiled into the engine's program and table
specification, what each product reads from a demand, and demands typed as the description
declares them."""
