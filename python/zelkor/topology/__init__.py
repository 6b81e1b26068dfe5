"""Testbeds: the devices a job works on, loaded from a file, an address, a mapping or
a named source (`loader`)."""
