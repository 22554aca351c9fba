"""Durable state of the development service: one SQLite file plus object files.

Every request runs inside one transaction (`transaction()`); an exception rolls
it back, so a refused or malformed request leaves no trace. Object bytes live in
files under objects/<account>/<object id>, written to a temporary name, synced
and renamed before the transaction that names them commits, so a restart never
finds a row without its bytes.
"""

import contextlib
import os
import sqlite3

SCHEMA = """
CREATE TABLE IF NOT EXISTS accounts (
  account TEXT PRIMARY KEY, identity BLOB, identity_sig BLOB, recovery_sig BLOB,
  recovery_wrap BLOB, deleted INTEGER DEFAULT 0, allowance INTEGER DEFAULT 0,
  grant_end INTEGER DEFAULT 0, forced_stage TEXT, grace_end INTEGER DEFAULT 0,
  creation TEXT, projection BLOB, root_id TEXT);
CREATE TABLE IF NOT EXISTS authority (
  account TEXT, seq INTEGER, statement BLOB, signature BLOB, digest TEXT,
  PRIMARY KEY (account, seq));
CREATE TABLE IF NOT EXISTS grant_sets (
  account TEXT, seq INTEGER, idx INTEGER, envelope BLOB, PRIMARY KEY (account, seq, idx));
CREATE TABLE IF NOT EXISTS catalog (
  account TEXT, number INTEGER, frame BLOB, digest TEXT, PRIMARY KEY (account, number));
CREATE TABLE IF NOT EXISTS plans (
  account TEXT, payload_id TEXT, plan BLOB, size INTEGER, live INTEGER,
  PRIMARY KEY (account, payload_id));
CREATE TABLE IF NOT EXISTS objects (
  account TEXT, object_id TEXT, digest TEXT, length INTEGER, committed INTEGER,
  is_part INTEGER, PRIMARY KEY (account, object_id));
CREATE TABLE IF NOT EXISTS vouchers (
  code TEXT PRIMARY KEY, bytes INTEGER, days INTEGER, state TEXT, used_by TEXT);
CREATE TABLE IF NOT EXISTS bindings (
  creation TEXT PRIMARY KEY, code TEXT, account TEXT, accepted_at INTEGER,
  redeemed INTEGER DEFAULT 0);
CREATE TABLE IF NOT EXISTS creations (
  creation TEXT PRIMARY KEY, account TEXT, package BLOB, code TEXT,
  accepted_at INTEGER, expiry INTEGER, reply BLOB);
CREATE TABLE IF NOT EXISTS challenges (
  challenge BLOB PRIMARY KEY, account TEXT, d TEXT, cred TEXT, cred_id TEXT,
  expiry INTEGER, session TEXT);
CREATE TABLE IF NOT EXISTS sessions (
  value TEXT PRIMARY KEY, account TEXT, d TEXT, cred TEXT, cred_id TEXT,
  not_before INTEGER, expiry INTEGER);
CREATE TABLE IF NOT EXISTS requests (
  account TEXT, request_id TEXT, digest BLOB, status INTEGER, ctype TEXT,
  body BLOB, expiry INTEGER, PRIMARY KEY (account, request_id));
CREATE TABLE IF NOT EXISTS reservations (
  account TEXT, oid TEXT, package_digest TEXT, state TEXT, record TEXT,
  answer BLOB, PRIMARY KEY (account, oid));
CREATE TABLE IF NOT EXISTS publications (
  account TEXT, digest TEXT, oid TEXT, answer BLOB, PRIMARY KEY (account, digest));
CREATE TABLE IF NOT EXISTS passkeys (
  account TEXT, credential TEXT, algorithm TEXT, public_key BLOB, lock BLOB,
  created INTEGER, epoch TEXT, sealed BLOB, ord INTEGER,
  PRIMARY KEY (account, credential));
CREATE TABLE IF NOT EXISTS passkey_nonces (
  account TEXT, credential TEXT, nonce TEXT, issued INTEGER,
  PRIMARY KEY (account, credential, nonce));
CREATE TABLE IF NOT EXISTS denied_devices (
  account TEXT, device TEXT, PRIMARY KEY (account, device));
"""

TABLES = ("accounts", "authority", "grant_sets", "catalog", "plans", "objects",
          "vouchers", "bindings", "creations", "challenges", "sessions",
          "requests", "reservations", "publications", "passkeys",
          "passkey_nonces", "denied_devices")


class Store:
    """The database connection and object directory. Not thread-safe: the
    service serialises every use under its processing lock."""

    def __init__(self, directory):
        self.directory = os.path.abspath(directory)
        os.makedirs(self.directory, mode=0o700, exist_ok=True)
        self.objects_dir = os.path.join(self.directory, "objects")
        os.makedirs(self.objects_dir, mode=0o700, exist_ok=True)
        self.db = sqlite3.connect(os.path.join(self.directory, "state.sqlite3"),
                                  isolation_level=None, check_same_thread=False)
        self.db.execute("PRAGMA journal_mode=WAL")
        self.db.execute("PRAGMA synchronous=FULL")
        self.db.executescript(SCHEMA)
        self.unlinks = []

    def close(self):
        self.db.close()

    @contextlib.contextmanager
    def transaction(self):
        self.unlinks = []
        self.db.execute("BEGIN IMMEDIATE")
        try:
            yield
        except BaseException:
            self.db.execute("ROLLBACK")
            raise
        else:
            self.db.execute("COMMIT")
            for path in self.unlinks:
                with contextlib.suppress(FileNotFoundError):
                    os.unlink(path)
        finally:
            self.unlinks = []

    @contextlib.contextmanager
    def savepoint(self):
        """Undoes what the block wrote when it raises, inside a transaction."""
        unlinks = len(self.unlinks)
        self.db.execute("SAVEPOINT attempt")
        try:
            yield
        except BaseException:
            self.db.execute("ROLLBACK TO attempt")
            self.db.execute("RELEASE attempt")
            del self.unlinks[unlinks:]
            raise
        else:
            self.db.execute("RELEASE attempt")

    def unlink_after_commit(self, path):
        """Removes a file once the transaction that dropped its row commits;
        a rolled-back transaction keeps it."""
        self.unlinks.append(path)

    def one(self, sql, *args):
        return self.db.execute(sql, args).fetchone()

    def all(self, sql, *args):
        return self.db.execute(sql, args).fetchall()

    def run(self, sql, *args):
        return self.db.execute(sql, args)

    def wipe(self):
        with self.transaction():
            for table in TABLES:
                self.db.execute(f"DELETE FROM {table}")
        for name in os.listdir(self.objects_dir):
            path = os.path.join(self.objects_dir, name)
            for child in os.listdir(path):
                os.unlink(os.path.join(path, child))
            os.rmdir(path)

    # --- object bytes -------------------------------------------------------

    def object_path(self, account, object_id):
        return os.path.join(self.objects_dir, account, object_id)

    def write_object(self, account, object_id, data):
        self.install(self.write_temporary(account, object_id, data))

    def write_temporary(self, account, object_id, data):
        """Writes and syncs the bytes under a temporary name; returns it."""
        folder = os.path.join(self.objects_dir, account)
        if not os.path.isdir(folder):
            os.mkdir(folder, 0o700)
            _sync_dir(self.objects_dir)
        temporary = os.path.join(folder, object_id + ".tmp")
        fd = os.open(temporary, os.O_WRONLY | os.O_CREAT | os.O_TRUNC | os.O_NOFOLLOW
                     | os.O_CLOEXEC, 0o600)
        try:
            view = memoryview(data)
            while view:
                view = view[os.write(fd, view):]
            os.fsync(fd)
        finally:
            os.close(fd)
        return temporary

    def install(self, temporary):
        """Moves a synced temporary file to its final name, durably."""
        final = temporary[:-len(".tmp")]
        os.rename(temporary, final)
        _sync_dir(os.path.dirname(final))

    def read_object(self, account, object_id, offset=0, count=None):
        fd = os.open(self.object_path(account, object_id),
                     os.O_RDONLY | os.O_NOFOLLOW | os.O_CLOEXEC)
        try:
            if count is None:
                count = os.fstat(fd).st_size - offset
            return os.pread(fd, count, offset)
        finally:
            os.close(fd)


def _sync_dir(path):
    fd = os.open(path, os.O_RDONLY | os.O_DIRECTORY | os.O_CLOEXEC)
    try:
        os.fsync(fd)
    finally:
        os.close(fd)
