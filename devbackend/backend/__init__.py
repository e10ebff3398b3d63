"""Stand-in backend for Velmar's development and tests (standard library only)."""
