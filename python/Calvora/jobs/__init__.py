"""Whole-file jobs a pricing team runs: pricing a file of demands, checking expected prices, and
comparing two versions of a description."""
