"""The zelkor network test-automation framework."""
