"""The framework's e-mail message: a MIME message sent through an SMTP server.

Framework configuration read when a message is sent or addressed:

- ``email.smtp.host``: the SMTP server (default ``localhost``);
- ``email.smtp.port``: its port (default 25);
- ``email.sender``: the envelope sender, and the From address of a message built
  without one; without it the From address is also the envelope sender;
- ``email.default_domain``: the domain given to bare user names when the message
  is built without ``default_domain``.
"""

from __future__ import annotations

import io
import os
import re
import smtplib
import socket
import time
from email.message import EmailMessage
from email.utils import formatdate, make_msgid

from zelkor.configuration import configuration
from zelkor.utils import sig_handlers
from zelkor.utils.visible import visible

TYPE_CHECKING = False
if TYPE_CHECKING:
    from collections.abc import Iterable

DEFAULT_SMTP_HOST = "localhost"
DEFAULT_SMTP_PORT = 25
SMTP_TIMEOUT = 30  # seconds of a whole conversation with the server

_ADDRESS_SEPARATORS = re.compile(r"[\s,;]+")


class EmailMsg:
    """One e-mail: text body, optional HTML alternative and attached files."""

    def __init__(self, from_email: object = None, to_email: str | Iterable[str] | None = None,
                 subject: str = "", body: str = "",
                 attachments: str | Iterable[str] | None = None, html_email: bool = False,
                 html_body: str = "", default_domain: str | None = None) -> None:
        self.from_email = from_email
        self.to_email = to_email
        self.subject = subject
        self.body = body
        self.attachments = attachments
        self.html_email = html_email
        self.html_body = html_body
        self.default_domain = default_domain

    def _qualify(self, name):
        """A bare user name becomes an address in the default domain."""
        domain = self.default_domain or configuration.get("email.default_domain")
        if "@" in name or not domain:
            return name
        return f"{name}@{domain}"

    @property
    def sender(self) -> str | None:
        if self.from_email:
            return self._qualify(str(self.from_email))
        return configuration.get("email.sender")

    @property
    def recipients(self) -> list[str]:
        """The recipients as a list: a text value may hold several, separated by
        commas, semicolons or white space."""
        if not self.to_email:
            return []
        if isinstance(self.to_email, str):
            names = _ADDRESS_SEPARATORS.split(self.to_email)
        else:
            names = [str(name) for name in self.to_email]
        return [self._qualify(name) for name in names if name]

    def _attachment_paths(self):
        if not self.attachments:
            return []
        if isinstance(self.attachments, (str, os.PathLike)):
            return [self.attachments]
        return list(self.attachments)

    def _message_id_domain(self) -> str:
        """The sender's domain, else the host's name (never a look-up in the DNS, which
        may hang where no name server answers)."""
        sender = self.sender or ""
        return sender.rpartition("@")[2] if "@" in sender else socket.gethostname()

    def get_content(self) -> str:
        """The message as text: its From, To and Subject lines and the text body."""
        return (f"From: {self.sender}\n"
                f"To: {', '.join(self.recipients)}\n"
                f"Subject: {self.subject}\n\n"
                f"{self.body}")

    def mime(self) -> EmailMessage:
        """The MIME message: the text body, the HTML body as its alternative when
        HTML mail is on, and each attachment. A byte of its texts that was no UTF-8
        is shown in its visible form (see `zelkor.utils.visible`)."""
        message = EmailMessage()
        message["From"] = self.sender
        message["To"] = ", ".join(self.recipients)
        message["Subject"] = visible(self.subject)
        message["Date"] = formatdate(localtime=True)
        message["Message-ID"] = make_msgid(domain=self._message_id_domain())
        message.set_content(visible(self.body))
        if self.html_email:
            message.add_alternative(visible(self.html_body), subtype="html")
        paths = self._attachment_paths()
        if paths:
            import mimetypes  # its tables load only for a mail with attachments
        for path in paths:
            mime_type, _ = mimetypes.guess_type(os.fspath(path))
            maintype, subtype = (mime_type or "application/octet-stream").split("/", 1)
            with open(path, "rb") as stream:
                message.add_attachment(stream.read(), maintype=maintype, subtype=subtype,
                                       filename=os.path.basename(path))
        return message

    def send(self, host: str | None = None, port: int | str | None = None) -> dict[str, tuple[int, bytes]]:
        """Sends the message; raises when the server cannot be reached or refuses it."""
        recipients = self.recipients
        if not recipients:
            raise ValueError("the e-mail has no recipients")
        if not self.sender:
            raise ValueError("the e-mail has no sender")
        message = self.mime()
        host = host or configuration.get("email.smtp.host") or DEFAULT_SMTP_HOST
        port = int(port or configuration.get("email.smtp.port") or DEFAULT_SMTP_PORT)
        envelope_sender = configuration.get("email.sender") or self.sender
        # A stop ends the mail step at once; a stopped run's close bounds it.
        with sig_handlers.interruptible("The report email"):
            seconds = sig_handlers.within_close(SMTP_TIMEOUT)
            conversation = _Conversation(seconds)
            try:
                with conversation.connect(host, port) as server:
                    return server.send_message(message, from_addr=envelope_sender,
                                               to_addrs=recipients)
            except Exception as error:
                if not conversation.over():
                    raise
                text = f"the mail server did not finish the mail within {seconds:g} seconds"
                if sig_handlers.stop_requested() is not None:
                    raise sig_handlers.Stopped(f"The report email was given up: {text}") from None
                raise TimeoutError(text) from error


class _Conversation:
    """The time of one conversation with an SMTP server: each of its socket operations
    waits no longer than what is left of it, so a server that answers late, or a byte at
    a time, cannot make it longer."""

    def __init__(self, seconds: float) -> None:
        self.deadline = time.monotonic() + seconds

    def left(self) -> float:
        left = self.deadline - time.monotonic()
        if left <= 0:
            raise TimeoutError("the conversation took all of its time")
        return left

    def over(self) -> bool:
        return time.monotonic() >= self.deadline

    def connect(self, host: str, port: int) -> smtplib.SMTP:
        return _BoundedSMTP(self, host, port)


class _BoundedSMTP(smtplib.SMTP):
    def __init__(self, conversation: _Conversation, host: str, port: int) -> None:
        self._conversation = conversation
        super().__init__(host, port, timeout=conversation.left())

    def _get_socket(self, host, port, timeout):
        sock = super()._get_socket(host, port, self._conversation.left())
        self.file = io.BufferedReader(_BoundedReader(sock, self._conversation))
        return sock

    def send(self, s):
        if self.sock is not None:
            self.sock.settimeout(self._conversation.left())
        super().send(s)


class _BoundedReader(io.RawIOBase):
    """Reads from the server's socket within the conversation's time."""

    def __init__(self, sock, conversation: _Conversation) -> None:
        self._sock = sock
        self._conversation = conversation

    def readable(self) -> bool:
        return True

    def readinto(self, buffer) -> int:
        self._sock.settimeout(self._conversation.left())
        return self._sock.recv_into(buffer)
