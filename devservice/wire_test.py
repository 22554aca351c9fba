import unittest

import wire

O = wire.ORIGIN


class StatementReaderTest(unittest.TestCase):
    def test_accepts_only_the_canonical_form(self):
        good = b'["riduve-state-v1","https://riduve.invalid","usage","a/b","q\\"x","\\\\"]'
        self.assertEqual(wire.read_statement(good)[3:], ["a/b", 'q"x', "\\"])
        refused = {
            "space after comma": b'["l", "https://riduve.invalid","p"]',
            "escaped slash": b'["l","https:\\/\\/riduve.invalid","p"]',
            "unicode escape of a printable": b'["\\u0041","https://riduve.invalid","p"]',
            "loopback origin": b'["l","http://127.0.0.1:8793","p"]',
            "number element": b'["l","https://riduve.invalid","p",5]',
            "object": b'{"a":"b"}',
            "line feed": b'["l","https://riduve.invalid","p"]\n',
            "byte above 0x7e": '["l","https://riduve.invalid","\u00e9"]'.encode(),
            "escape of a character above 0x7e": b'["l","https://riduve.invalid","\\u00e9"]',
            "escaped line feed": b'["l","https://riduve.invalid","a\\nb"]',
            "escaped control byte": b'["l","https://riduve.invalid","\\u0000"]',
            "nested deeply": b"[" * 100000 + b"]" * 100000,
            "two elements": b'["l","https://riduve.invalid"]',
            "not json": b'["l","https://riduve.invalid","p"',
            "empty": b"",
        }
        for name, data in refused.items():
            with self.subTest(name), self.assertRaises(wire.Malformed):
                wire.read_statement(data)

    def test_label_purpose_count_and_cap(self):
        data = wire.write_statement(["l", O, "p", "x"])
        wire.read_statement(data, "l", "p", 4, len(data))
        for kwargs in ({"label": "m"}, {"purpose": "q"}, {"count": 5},
                       {"max_len": len(data) - 1}):
            with self.subTest(kwargs), self.assertRaises(wire.Malformed):
                wire.read_statement(data, **kwargs)

    def test_writer_keeps_slashes_and_output_reads_back(self):
        data = wire.write_statement(["a/b", O, "p"])
        self.assertEqual(data, b'["a/b","https://riduve.invalid","p"]')
        self.assertEqual(wire.read_statement(data), ["a/b", O, "p"])


class NumberAndTextCodingTest(unittest.TestCase):
    def test_bounded_json(self):
        self.assertEqual(wire.loads(b'{"a":[["b"]]}'), {"a": [["b"]]})
        refused = {
            "nested arrays": b"[" * 100000,
            "nested objects": b'{"a":' * 50000,
            "nesting hidden behind strings": b'["[[[[[[[[[",' + b"[" * 20 + b"]" * 21,
            "5,000-digit number": b"9" * 5000,
            "not UTF-8": b'"\xff"',
        }
        for name, data in refused.items():
            with self.subTest(name), self.assertRaises(wire.Malformed):
                wire.loads(data)
        self.assertEqual(wire.loads(b'["[[[[[[[[[[[[["]'), ["[[[[[[[[[[[[["])

    def test_canonical_decimal(self):
        self.assertEqual(wire.undec("0"), 0)
        self.assertEqual(wire.undec("18446744073709551615"), wire.U64_MAX)
        for text in ("", "+5", "-0", "05", "5 ", " 5", "1e3", "18446744073709551616", "٣",
                     "0" * 21, "9" * 5000):
            with self.subTest(text), self.assertRaises(wire.Malformed):
                wire.undec(text)

    def test_hex_is_lower_case_only(self):
        self.assertEqual(wire.unhex("00ff", 2), b"\x00\xff")
        for text, size in (("00FF", 2), ("0", None), ("zz", 1), ("00ff", 3)):
            with self.subTest(text), self.assertRaises(wire.Malformed):
                wire.unhex(text, size)

    def test_base64_must_be_canonical(self):
        self.assertEqual(wire.unb64(""), b"")
        self.assertEqual(wire.unb64("AAE="), b"\x00\x01")
        for text in ("AAE", "AAF=", "AA E=", "AAE=\n", "AA-_", "A==="):
            with self.subTest(text), self.assertRaises(wire.Malformed):
                wire.unb64(text)


class ContainerTest(unittest.TestCase):
    def test_package_round_trip_and_exact_shape(self):
        data = wire.pack(wire.PACKAGE_MAGIC, 6, [b"a", b"", b"ccc"])
        self.assertEqual(wire.unpack(data, 6, 3, 1 << 20), [b"a", b"", b"ccc"])
        refused = {
            "other kind": (data, 2, 3),
            "other count": (data, 6, 2),
            "trailing byte": (data + b"\0", 6, 3),
            "truncated": (data[:-1], 6, 3),
            "wrong magic": (b"X" + data[1:], 6, 3),
            "length beyond data": (data[:11] + b"\xff\xff\xff\xff" + data[15:], 6, 3),
        }
        for name, (blob, kind, count) in refused.items():
            with self.subTest(name), self.assertRaises(wire.Malformed):
                wire.unpack(blob, kind, count, 1 << 20)
        with self.assertRaises(wire.Malformed):
            wire.unpack(data, 6, 3, len(data) - 1)

    def test_request_envelope_splits_trailing_contents(self):
        envelope = wire.pack(wire.ENVELOPE_MAGIC, 6, [b"s", b"\1" * 64, b"b"])
        statement, signature, body, end = wire.read_request_envelope(envelope + b"xyz", 6)
        self.assertEqual((statement, body, end), (b"s", b"b", len(envelope)))
        for blob, kind in ((envelope, 5),
                           (wire.pack(wire.ENVELOPE_MAGIC, 6, [b"s", b"\1" * 63, b"b"]), 6),
                           (wire.pack(wire.ENVELOPE_MAGIC, 6, [b"s", b"\1" * 64]), 6)):
            with self.subTest(kind=kind), self.assertRaises(wire.Malformed):
                wire.read_request_envelope(blob, kind)

    def test_page_must_be_ascending(self):
        account = b"\7" * 32
        entries = [(b"\1" * 32, b"\2" * 32, 180), (b"\3" * 32, b"\4" * 32, 200)]
        page = wire.write_page(account, [b"\5" * 32], entries)
        self.assertEqual(len(page), 52 + 32 + 2 * 68)
        self.assertEqual(wire.read_page(page, account), ([b"\5" * 32], entries))
        for bad in (wire.write_page(account, [], entries[::-1]),
                    wire.write_page(account, [b"\5" * 32, b"\5" * 32], []),
                    page + b"\0", wire.write_page(b"\6" * 32, [], entries)):
            with self.assertRaises(wire.Malformed):
                wire.read_page(bad, account)


class PayloadLayoutTest(unittest.TestCase):
    def test_plaintext_size_inverts_the_stream_layout(self):
        for size in (0, 1, 65535, 65536, 65537, 131072, 8 * 1024 * 1024, 10 ** 9 + 7):
            with self.subTest(size):
                self.assertEqual(wire.plaintext_size(wire.stream_length(size)), size)
        self.assertEqual(wire.stream_length(0), 16)
        self.assertEqual(wire.stream_length(65536), 65552)
        self.assertEqual(wire.stream_length(65537), 65569)
        self.assertEqual(wire.stream_length(131072), 131104)

    def test_lengths_no_size_produces_are_refused(self):
        for stream in (0, 15, 65553, 65568):
            with self.subTest(stream), self.assertRaises(wire.Malformed):
                wire.plaintext_size(stream)


if __name__ == "__main__":
    unittest.main()
