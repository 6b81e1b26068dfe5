"""Helpers that test modules of every folder import (`from helpers.options import ...`);
tests/ is on the search path through its conftest.py. Fixtures live in the conftest.py
files instead."""
