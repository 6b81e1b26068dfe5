"""Fetching an address: from the host that a URL parser reads in it, never from one that
only a looser reading of its user-info would find."""

import pytest

from zelkor.utils.web import fetch_text


@pytest.mark.parametrize("address", [
    # read as a URL parser reads them, these name the host 127.0.0.2 (port 1, where
    # nothing listens): the text after the "@" is a fragment or a query
    "http://127.0.0.2:1#@{host}/tb.yaml",
    "http://127.0.0.2:1?@{host}/tb.yaml",
])
def test_an_address_is_fetched_from_the_host_a_url_parser_finds(web, address):
    root, base = web
    (root / "tb.yaml").write_text("devices: {}\n")
    assert fetch_text(f"{base}/tb.yaml") == "devices: {}\n"  # the decoy is served
    with pytest.raises(OSError):
        fetch_text(address.format(host=base.removeprefix("http://")))


def test_an_address_whose_password_ends_its_authority_is_refused_without_the_password(web):
    _, base = web
    host = base.removeprefix("http://")
    with pytest.raises(ValueError) as refused:
        fetch_text(f"http://ann:pw#1@{host}/tb.yaml")
    assert str(refused.value) == f"not a valid address: 'http://***@{host}/tb.yaml'"
