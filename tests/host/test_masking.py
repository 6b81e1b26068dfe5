"""What a run records of addresses and command lines: no user-info, no secret values."""

import pytest

from zelkor.utils.masking import (
    hide_command_line_secrets,
    hide_secrets,
    hide_shell_command_secrets,
    hide_user_info,
    is_secret_name,
    split_user_info,
)


@pytest.mark.parametrize("text, shown", [
    ("https://t0k@host/r.zip", "https://***@host/r.zip"),
    ("http://ann:pa55@host:81/a b", "http://***@host:81/a b"),
    ("user@host and no address", "user@host and no address"),
    # passwords hold "@", "#" and "?" unencoded: the user-info runs to the last "@"
    ("http://ann:p@55@host/a@b", "http://***@host/a@b"),
    ("see https://ann:pw#1?x@host:8/p?mail=a@b.c here", "see https://***@host:8/p?mail=a@b.c here"),
    ("http://host/path?mail=a@b.c", "http://host/path?mail=a@b.c"),
    ("'postgres://app:pw@db'", "'postgres://***@db'"),
    ("two: http://a:1@x/ https://b:2@y/", "two: http://***@x/ https://***@y/"),
    # a scheme begins at a letter; one "://" after another
    ("9+git+ssh://me:pw@host/r", "9+git+ssh://***@host/r"),
    ("1://a:b@c 2-://e:f@g d-://e:f@g", "1://a:b@c 2-://e:f@g d-://***@g"),
    ("s3://k@b://u:p@h", "s3://***@b://u:p@h"),
    # a long text is read once: a report extra of a megabyte of log, say
    pytest.param("x" * 2**20 + " http://ann:pw@host/", "x" * 2**20 + " http://***@host/",
                 id="a megabyte of letters, then an address"),
])
def test_user_info_is_hidden_in_every_address(text, shown):
    assert hide_user_info(text) == shown


@pytest.mark.parametrize("address, parts", [
    ("https://tok@host", ("https://host", "tok")),
    ("https://ann:p%23w@host:8/p?q#f", ("https://host:8/p?q#f", "ann:p%23w")),
    ("https://u@host#frag", ("https://host#frag", "u")),
    ("https://host/p?a=b@c", ("https://host/p?a=b@c", None)),
    ("host/p", ("host/p", None)),
    # as a URL parser reads them: an unencoded "?" or "#" ends the authority before the "@"
    ("https://ann:pw#1?x@host:8/p", ("https://ann:pw#1?x@host:8/p", None)),
    ("http://127.0.0.2:1#@127.0.0.1/tb.yaml", ("http://127.0.0.2:1#@127.0.0.1/tb.yaml", None)),
    ("https://host?a=b@c", ("https://host?a=b@c", None)),
])
def test_split_user_info(address, parts):
    assert split_user_info(address) == parts


@pytest.mark.parametrize("name, secret", [
    (name, True) for name in ("DB_PASS", "SSHPASS", "GPG_PASSPHRASE", "MYSQL_PWD", "SESSION_COOKIE",
                              "db_password", "API_TOKEN", "SSH_PRIVATE", "AWS_SECRET_ACCESS_KEY",
                              "password", "api_key", "auth_token", "SESSION_ID", "x-auth", "apiKey",
                              "APIKey", "XAuthToken", "sessionId", "db.password2", "--callback-token",
                              "devices__R1__password", "client_secrets", "Authorization")
] + [(name, False) for name in ("PWD", "OLDPWD", "HOME", "PATH", "LANG", "author", "keyboard",
                                "passive_mode", "session_limit", "KEYBOARD_LAYOUT", "Authored",
                                "compassionate", "tokenizer", "--no-session-reuse")])
def test_names_that_commonly_hold_secrets(name, secret):
    assert is_secret_name(name) is secret


def test_command_line_secrets_are_hidden():
    argv = ["zelkor", "run", "job", "job.py", "--liveview-callback-token", "T0k",
            "-liveview_callback_token", "T1k", "--password=pw", "--liveview-keepalive", "--job-uid", "u1",
            "--rerun-file", "https://ann:p#w@host/r", "--clean-config-override",
            "devices__R1__password=pw2", "retries=2", "--token", "--no-mail"]
    assert hide_command_line_secrets(argv) == [
        "zelkor", "run", "job", "job.py", "--liveview-callback-token", "***",
        "-liveview_callback_token", "***", "--password=***", "--liveview-keepalive", "--job-uid", "u1",
        "--rerun-file", "https://***@host/r", "--clean-config-override",
        "devices__R1__password=***", "retries=2", "--token", "--no-mail"]


# {"db_password": "pw-1", "suite": "s"} and "api_token: pw-2\nurl: https://ann:pw-3@h/x\n"
JSON_META = '{"db_password": "pw-1", "suite": "s"}'
BASE64_YAML_META = "YXBpX3Rva2VuOiBwdy0yCnVybDogaHR0cHM6Ly9hbm46cHctM0BoL3gK"


@pytest.mark.parametrize("words, shown", [
    (["--meta", JSON_META], ["--meta", '{"db_password": "***", "suite": "s"}']),
    (["--meta", BASE64_YAML_META], ["--meta", '{"api_token": "***", "url": "https://***@h/x"}']),
    (["--meta=" + JSON_META], ['--meta={"db_password": "***", "suite": "s"}']),
    # the Base64 of a JSON object, and JSON holding an address only
    (["eyJ0b2tlbiI6ICJ0MGsifQ=="], ['{"token": "***"}']),
    (['{"url": "http://a:b@h/"}'], ['{"url": "http://***@h/"}']),
    (['{"password": "a=b"}', 'x={"token": "t"}'], ['{"password": "***"}', 'x={"token": "***"}']),
    # what holds no secret, or reads as no mapping, is kept as given
    (["--meta", '{"suite":  "s"}', "c3VpdGU6IHMK", "eyJ0b2tlbiI6", '{"token": 1'],
     ["--meta", '{"suite":  "s"}', "c3VpdGU6IHMK", "eyJ0b2tlbiI6", '{"token": 1']),
    (["cnVuOiBqb2I=", "job.py", "run"], ["cnVuOiBqb2I=", "job.py", "run"]),
])
def test_a_mapping_on_the_command_line_is_masked_as_the_mapping_it_is_read_as(words, shown):
    assert hide_command_line_secrets(words) == shown


@pytest.mark.parametrize("value, shown", [
    ({"password": "pw", "user": "ann"}, {"password": "***", "user": "ann"}),
    # a mapping under a secret name is masked key by key; any other value whole
    ({"credentials": {"user": "ann", "api_key": "k"}, "tokens": ["a", "b"]},
     {"credentials": {"user": "ann", "api_key": "***"}, "tokens": "***"}),
    ({"clean_files": ["https://ann:pw@host/c.yaml", "/local/c.yaml"]},
     {"clean_files": ["https://***@host/c.yaml", "/local/c.yaml"]}),
    ([("https://t0k@host/x", 1)], [["https://***@host/x", 1]]),
    ({1: None, "count": 3, "PWD": "/home/ann"}, {1: None, "count": 3, "PWD": "/home/ann"}),
    ({"author": "ann", "keyboard": "de", "passive_mode": True, "session_limit": 4, "apiKey": "k"},
     {"author": "ann", "keyboard": "de", "passive_mode": True, "session_limit": 4, "apiKey": "***"}),
])
def test_recorded_mappings_hide_their_secrets(value, shown):
    assert hide_secrets(value) == shown


@pytest.mark.parametrize("text, shown", [
    ("--a 1 --api-token t0k 'x y'", "--a 1 --api-token '***' 'x y'"),
    ("--url https://ann:pw@host/ db_password=pw", "--url 'https://***@host/' 'db_password=***'"),
    ("--token 'unbalanced", "--token ***"),
])
def test_shell_command_lines_hide_their_secrets(text, shown):
    assert hide_shell_command_secrets(text) == shown
