"""Extension modules built from tests/native/ for the test suite only."""
