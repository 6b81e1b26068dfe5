"""The framework's clean engine and the testbed content that clean generates."""
