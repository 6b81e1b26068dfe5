"""The framework's YAML loader: PyYAML's safe loader, so a configuration file can
never build arbitrary objects."""

import yaml

Loader = yaml.SafeLoader


class PlainLoader(Loader):
    """The safe loader that also refuses aliases: a document it loads is no larger
    when printed or walked than it was as text. For files from outside that are
    printed whole, where a few nested aliases could otherwise expand without bound."""

    def compose_node(self, parent, index):
        if self.check_event(yaml.AliasEvent):
            raise yaml.composer.ComposerError(
                None, None, "aliases are not accepted here", self.peek_event().start_mark)
        return super().compose_node(parent, index)
