"""Run information: where a run's files go."""
