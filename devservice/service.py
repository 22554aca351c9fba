"""The development service's request processing, independent of HTTP.

`Service.handle(path, headers, body, client)` returns a `Reply`. Each request
runs under one processing lock inside one database transaction, so requests
are applied one at a time and a refused request changes nothing. Injected
faults and the clock offset live in memory (see controls.py).
"""

import collections
import json
import threading
import time

import account
import controls
import storage
import wire
from replies import JSON, OCTETS, HttpRefusal, Reply
from store import Store

LOCAL_VERSION = "riduve-account-transport-v1"
PROOF_VERSION = "riduve-native-account-local-v1"

ACCOUNT_PATHS = ("native/account", "voucher", "voucher/status")
STORAGE_PATHS = ("v3/control", "v3/transfer")

# Largest request body accepted on each path.
BODY_CAPS = {
    "native/account": 8388608,
    "voucher": 4096,
    "voucher/status": 6000000,
    "v3/control": 4194304 + 65536,
    "v3/transfer": 8388608 + 65536,
}


# The one media type each path's requests carry.
REQUEST_TYPES = {"native/account": JSON, "voucher": JSON, "voucher/status": JSON,
                 "v3/control": OCTETS, "v3/transfer": OCTETS}


def media_refusal(path, headers):
    """Why the request's media headers are not the client's, or "".

    Every request names the path's type and asks for an identity answer, and
    none is encoded."""
    if headers.get_all("Content-Type") != [REQUEST_TYPES[path]]:
        return "content type"
    if headers.get_all("Accept-Encoding") != ["identity"]:
        return "accept encoding"
    if headers.get("Content-Encoding") is not None:
        return "content encoding"
    return ""


class Service:
    def __init__(self, state_dir, mode="local", test_controls=False,
                 rp_id="riduve.invalid", origin=None, clock=time.time):
        self.store = Store(state_dir)
        self.mode = mode
        self.version = LOCAL_VERSION if mode == "local" else PROOF_VERSION
        self.test_controls = test_controls
        self.rp_id = rp_id
        self.passkey_origin = origin
        self.wall = clock
        self.lock = threading.Lock()
        self.offset = 0
        self.faults = []
        self.log = collections.deque(maxlen=10000)
        self.corrupt_locks = set()
        # Requests parked by a "hold" fault: [(ticket, event)] under held_changed.
        self.held = []
        self.held_changed = threading.Condition()
        self.held_counter = 0

    def close(self):
        controls.release(self)
        with self.lock:
            self.store.close()

    def now(self):
        return int(self.wall()) + self.offset

    # --- entry point ----------------------------------------------------------

    def handle(self, path, headers, body, client="127.0.0.1"):
        started = time.monotonic()
        entry = {"path": path, "status": None}
        try:
            if path.startswith("dev/"):
                if not self.test_controls or client != "127.0.0.1":
                    reply = Reply(404)
                else:
                    reply = controls.handle(self, path, body)
            elif media_refusal(path, headers):
                reply = Reply(415)
                reply.summary = media_refusal(path, headers)
            else:
                peek = controls.peek(self, path, headers, body)
                entry.update(peek)
                fault = controls.take_fault(self, peek)
                if fault is not None and "delay" in fault:
                    time.sleep(float(fault["delay"]))
                    fault = None
                if fault is not None and fault.get("hold") == "before":
                    controls.park(self, peek, "before")
                    fault = None
                reply = controls.before(self, path, fault, peek) if fault else None
                if reply is None:
                    try:
                        if path == "native/account":
                            reply = account.handle(self, headers, body)
                        elif path in ("voucher", "voucher/status"):
                            reply = account.handle_voucher(self, path, headers, body)
                        else:
                            reply = storage.handle(self, path, body)
                    except HttpRefusal as refusal:
                        reply = Reply(refusal.status)
                        reply.summary = refusal.reason
                    if fault:
                        controls.after(self, reply, fault, peek)
        except Exception as error:  # a fault of the service itself
            reply = Reply(500)
            reply.summary = f"internal error: {error!r}"
        entry["status"] = reply.status
        entry["summary"] = reply.summary
        entry["requestBytes"] = len(body)
        entry["answerBytes"] = 0 if reply.drop else len(reply.body)
        entry["ms"] = round((time.monotonic() - started) * 1000, 1)
        if not path.startswith("dev/"):
            self.log.append(entry)
        return reply

    def run(self, process):
        """Runs process() under the processing lock in one transaction."""
        with self.lock:
            with self.store.transaction():
                return process()

    # --- replay cache ------------------------------------------------------------

    def replay_lookup(self, account, request_id, digest):
        """The recorded reply for (account, id): a Reply, "reused", or None."""
        row = self.store.one("SELECT digest, status, ctype, body, expiry FROM requests "
                             "WHERE account=? AND request_id=?", account, request_id)
        if row is None:
            return None
        if row[4] + 120 < self.now():
            self.store.run("DELETE FROM requests WHERE account=? AND request_id=?",
                           account, request_id)
            return None
        if row[0] != (digest() if callable(digest) else digest):
            return "reused"
        if row[3] is None:
            return "reprocess"
        reply = Reply(row[1], row[3], row[2])
        reply.summary = "replayed"
        return reply

    def replay_record(self, account, request_id, digest, reply, expiry, keep_body=True):
        if callable(digest):
            digest = digest()
        self.store.run("INSERT OR REPLACE INTO requests VALUES (?,?,?,?,?,?,?)",
                       account, request_id, digest, reply.status, reply.ctype,
                       reply.body if keep_body else None, expiry)
        # Entries past their use are dropped as new ones arrive.
        self.store.run("DELETE FROM requests WHERE expiry + 120 < ?", self.now())

    # --- account state ---------------------------------------------------------

    def live_account(self, account):
        row = self.store.one("SELECT deleted FROM accounts WHERE account=?", account)
        return row is not None and not row[0]

    def authorities(self, account):
        return self.store.all("SELECT seq, statement, signature, digest FROM authority "
                              "WHERE account=? ORDER BY seq", account)

    def current_authority(self, account):
        """(seq, statement bytes, signature, digest, elements) of the head."""
        row = self.store.one("SELECT seq, statement, signature, digest FROM authority "
                             "WHERE account=? ORDER BY seq DESC LIMIT 1", account)
        return (*row, wire.read_statement(row[1]))

    def authority_digests(self, account):
        return [r[0] for r in self.store.all(
            "SELECT digest FROM authority WHERE account=? ORDER BY seq", account)]

    def roster(self, account, statement_elements=None):
        """{device id hex: (signing key, wrapping key)} of the current authority."""
        elements = statement_elements or self.current_authority(account)[4]
        rows = json.loads(bytes.fromhex(elements[9]))
        return {r[0]: (bytes.fromhex(r[1]), bytes.fromhex(r[2])) for r in rows}

    def head_catalog(self, account):
        """(number, frame, digest, elements) of the newest catalog frame."""
        row = self.store.one("SELECT number, frame, digest FROM catalog WHERE account=? "
                             "ORDER BY number DESC LIMIT 1", account)
        return (*row, wire.read_statement(row[1][:-64]))

    def recovery_key(self, account):
        return self.store.one("SELECT recovery_sig FROM accounts WHERE account=?",
                              account)[0]

    def device_denied(self, account, device):
        return self.store.one("SELECT 1 FROM denied_devices WHERE account=? AND device=?",
                              account, device) is not None

    def credential_key(self, account, cred, cred_id):
        """The signing key of a current credential, or None when it has none."""
        if cred == "recovery":
            return self.recovery_key(account) if cred_id == account else None
        if cred == "device":
            row = self.roster(account).get(cred_id)
            if row is None or self.device_denied(account, cred_id):
                return None
            return row[0]
        return None

    def live_session(self, value, account, d, cred, cred_id):
        row = self.store.one("SELECT account, d, cred, cred_id, not_before, expiry FROM "
                             "sessions WHERE value=?", value)
        if row is None or tuple(row[:4]) != (account, d, cred, cred_id):
            return None
        now = self.now()
        if not row[4] <= now < row[5]:
            return None
        return row

    # --- sizes, usage, grant, stage ----------------------------------------------------

    def head_total(self, account):
        row = self.store.one("SELECT COALESCE(SUM(size),0) FROM plans WHERE account=? "
                             "AND live=1", account)
        return row[0]

    def plan_sizes(self, account, payload_ids):
        total = 0
        for pid in payload_ids:
            row = self.store.one("SELECT size FROM plans WHERE account=? AND payload_id=?",
                                 account, pid)
            total += row[0]
        return total

    def open_reservations(self, account):
        """{oid: record} of the prepared reservations that have not expired."""
        now = self.now()
        found = {}
        for oid, record in self.store.all("SELECT oid, record FROM reservations WHERE "
                                          "account=? AND state='prepared'", account):
            record = json.loads(record)
            if record.get("ends", now + 1) > now:
                found[oid] = record
        return found

    def reserved_bytes(self, account, except_oid=None):
        head = self.head_total(account)
        return sum(max(0, rec["total"] - head) for oid, rec in
                   self.open_reservations(account).items()
                   if oid != except_oid and rec["kind"] == "content")

    def grant(self, account):
        """(allowance, end); allowance reads 0 once the grant has ended."""
        allowance, end = self.store.one("SELECT allowance, grant_end FROM accounts "
                                        "WHERE account=?", account)
        return allowance, end

    def effective_allowance(self, account):
        allowance, end = self.grant(account)
        return allowance if end > self.now() else 0

    def stage(self, account):
        """(stage, endsAt, pausesAt, freezesAt, deletesAt) of the storage timeline."""
        row = self.store.one("SELECT forced_stage, grant_end FROM accounts WHERE account=?",
                             account)
        if row[0]:
            forced = json.loads(row[0])
            return (forced["stage"], forced["endsAt"], forced["pausesAt"],
                    forced["freezesAt"], forced["deletesAt"])
        end = row[1]
        if end == 0 or self.head_total(account) == 0:
            return ("none", 0, 0, 0, 0)
        day = 86400
        times = (end, end, end + 15 * day, end + 30 * day)
        now = self.now()
        if now < end - 14 * day:
            return ("none", 0, 0, 0, 0)
        if now < end:
            return ("ending", *times)
        if now < end + 15 * day:
            return ("read-only", *times)
        if now < end + 30 * day:
            return ("frozen", *times)
        return ("deleted", *times)
