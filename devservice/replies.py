"""The vocabulary every exchange answers with: HTTP replies, the three kinds
of refusal and the storage answer statements.

A leaf module: it imports nothing of the service but the byte formats, so
every endpoint module can use it without importing another.
"""

from cryptography.exceptions import InvalidSignature
from cryptography.hazmat.primitives.asymmetric.ed25519 import Ed25519PublicKey

import wire

JSON = "application/json"
OCTETS = "application/octet-stream"
CIPHERTEXT = "application/vnd.riduve.ciphertext"

FAILURE_WORDS = ("contents-capacity", "busy", "maintenance", "closed", "attempts-exhausted")


class Reply:
    """One HTTP answer. `header_fault` asks the listener for malformed
    headers (a test fault); `drop` closes without answering."""

    def __init__(self, status, body=b"", ctype=None, retry_after=None):
        self.status = status
        self.body = body
        self.ctype = ctype
        self.retry_after = retry_after
        self.header_fault = None
        self.drop = False
        self.summary = ""


class HttpRefusal(Exception):
    """A refusal answered with a bare HTTP status."""

    def __init__(self, status, reason=""):
        super().__init__(f"{status} {reason}")
        self.status = status
        self.reason = reason


class AccountRefusal(Exception):
    """A refusal of the account endpoint: an error word inside a 200 answer."""

    def __init__(self, word, reason=""):
        super().__init__(f"{word} {reason}")
        self.word = word
        self.reason = reason


class StorageWord(Exception):
    """A storage answer that ends processing: a 4-element failure statement.

    What the request wrote is rolled back; `keep`, when given, runs after the
    rollback to record what must outlive the refusal."""

    def __init__(self, word, reason="", keep=None):
        super().__init__(f"{word} {reason}")
        self.word = word
        self.reason = reason
        self.keep = keep


class Undone(Exception):
    """An answer given after what the request wrote was rolled back."""

    def __init__(self, reply):
        super().__init__(reply.summary)
        self.reply = reply


def require(condition, status=400, reason=""):
    if not condition:
        raise HttpRefusal(status, reason)


def verify_ed25519(public_key, signature, message):
    if len(public_key) != 32 or len(signature) != 64:
        return False
    try:
        Ed25519PublicKey.from_public_bytes(public_key).verify(signature, message)
        return True
    except (InvalidSignature, ValueError):
        return False


def state_statement(*elements):
    return wire.write_statement(["riduve-state-v1", wire.ORIGIN, *elements])


def answer(statement):
    """A storage answer: the statement in an answer envelope."""
    return Reply(200, wire.answer_envelope(statement), OCTETS)


def word_reply(word, reason=""):
    reply = answer(state_statement("outcome", word))
    reply.summary = f"{word} ({reason})" if reason else word
    return reply
