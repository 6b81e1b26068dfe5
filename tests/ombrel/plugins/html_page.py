"""What a reader of a generated HTML page gets, read with the standard library's
HTML parser: its elements, its texts, the cells of its table rows, its log boxes and
its links."""

from html.parser import HTMLParser


class Page(HTMLParser):
    def __init__(self, text):
        super().__init__(convert_charrefs=True)
        self.tags = []
        self.text = []
        self.rows = []
        self.boxes = []  # (style, text) of each <pre>
        self.links = []  # (href, text) of each <a>
        self._box = None
        self._link = None
        self._in_cell = False
        self.feed(text)
        self.close()

    def handle_starttag(self, tag, attrs):
        self.tags.append(tag)
        if tag == "tr":
            self.rows.append([])
        elif tag in ("th", "td"):
            self.rows[-1].append("")
            self._in_cell = True
        elif tag == "pre":
            self._box = [dict(attrs).get("style"), ""]
        elif tag == "a":
            self._link = [dict(attrs).get("href"), ""]

    def handle_endtag(self, tag):
        if tag in ("th", "td"):
            self._in_cell = False
        elif tag == "pre":
            self.boxes.append(tuple(self._box))
            self._box = None
        elif tag == "a":
            self.links.append(tuple(self._link))
            self._link = None

    def handle_data(self, data):
        self.text.append(data)
        for part in (self._box, self._link):
            if part is not None:
                part[1] += data
        if self._in_cell:
            self.rows[-1][-1] += data
