"""Throughput benchmarks for qelt_cpp: `python -m benchmarks --help`."""
