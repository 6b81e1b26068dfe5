"""The engine's datafiles and their schemas."""
