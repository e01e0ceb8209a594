"""Why a demand has its price: one demand priced with a trace, mapped back to the description's
source names, as plain text and as a tree for the terminal."""
