import pytest

from zelkor.reporter import ReportClient, ReportServer


@pytest.fixture
def report(tmp_path):
    """A started report server in tmp_path and a connected client; both stopped after."""
    server = ReportServer(runtimedir=tmp_path)
    server.start_server()
    client = ReportClient(socketpath=server._socketpath)
    client.connect()
    yield server, client
    client.close()
    server.stop_server()
