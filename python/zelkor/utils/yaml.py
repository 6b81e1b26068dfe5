"""The framework's YAML loader: PyYAML's safe loader, so a configuration file can
never build arbitrary objects."""

import yaml

Loader = yaml.SafeLoader
