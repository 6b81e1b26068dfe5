"""Device clean: the clean loader (clean files into a clean configuration) and the
clean utilities (device selection, image options, logical testbeds, saving)."""
