"""mksetup as an author runs it, checked with an independent PE reader (pefile).

The same tests run for the host build and for mksetup.exe under Wine; the environment says which:
  MKSETUP        the command (split like a shell line), e.g. "build/native/bin/mksetup" or
                 "cmake/wine-run build/win32/bin/mksetup.exe"
  MKSETUP_STUB   the stub to build on; empty: a small PE32 GUI program made by pe_fixture
  LZHEXPAND      the host's lzhexpand, to expand what mksetup compressed
  LZHPACK        the host's lzhpack, to make the payload's compressed second stage
  MKSETUP_WORK   a scratch folder (emptied first)

Run: mksetup_test.py [unittest names...], e.g. mksetup_test.py Refusals
"""

import hashlib
import os
import random
import re
import shlex
import shutil
import signal
import struct
import subprocess
import sys
import time
import unittest
import zlib
from resource import RLIMIT_AS, setrlimit

import pefile

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
import pe_fixture  # noqa: E402

MKSETUP = shlex.split(os.environ["MKSETUP"])
LZHEXPAND = os.environ["LZHEXPAND"]
LZHPACK = os.environ["LZHPACK"]
WORK = os.path.abspath(os.environ["MKSETUP_WORK"])

# The payload rows: file name and resource name, in table order (as the launcher has them).
PAYLOAD = [("Quernholt.ex_", "TEST1"), ("Vormaplex.ex_", "TEST2"), ("Quernholt.Zeph_", "TEST3"),
           ("Tennamil.txt", "TEST4"), ("Orbisk.txt", "TEST5"), ("Brannock.ex_", "TEST6"),
           ("Brannock.lst", "TEST7")]
PAYLOAD_NAMES = os.environ.get("MKSETUP_PAYLOAD_NAMES")
if PAYLOAD_NAMES:  # the build passes the list read from the launcher's table
    assert PAYLOAD_NAMES.split("|") == [name for name, _ in PAYLOAD], PAYLOAD_NAMES

RT_ICON, RT_GROUP_ICON, RT_VERSION = 3, 14, 16


def path(*parts):
    return os.path.join(WORK, *parts)


def write(file, data):
    os.makedirs(os.path.dirname(file), exist_ok=True)
    with open(file, "wb") as f:
        f.write(data)
    return file


def read(file):
    with open(file, "rb") as f:
        return f.read()


def stub_bytes():
    if os.environ.get("MKSETUP_STUB"):
        return read(os.environ["MKSETUP_STUB"])
    return pe_fixture.build_stub()


def second_stage(seed=1, size=12345):
    """A 32-bit Windows program (the fixture's PE32 GUI program) with `size` bytes after it."""
    return pe_fixture.build_stub() + bytes((seed * 17 + i * 3 + (i >> 9)) & 0xFF
                                           for i in range(size))


_packed = {}


def packed(data):
    """`data` compressed by lzhpack, as an author makes Brannock.ex_."""
    if data not in _packed:
        source = write(path("lzhpack", "in"), data)
        subprocess.run([LZHPACK, source, path("lzhpack", "out")], check=True)
        _packed[data] = read(path("lzhpack", "out"))
    return _packed[data]


def make_payload(folder, seed=1, installer=None):
    """Seven files of different sizes (one empty), Brannock.ex_ the compressed second_stage();
    `installer` replaces Brannock.ex_ by Brannock.exe with those bytes."""
    files = {}
    for row, (name, _) in enumerate(PAYLOAD):
        size = [5000, 1, 70001, 0, 333, 12345, 77][row]
        data = bytes((seed * 31 + i * 7 + (i >> 8)) & 0xFF for i in range(size))
        if name == "Brannock.ex_":
            data = packed(second_stage(seed))
        if installer is not None and name == "Brannock.ex_":
            name, data = "Brannock.exe", installer
        files[name] = write(os.path.join(folder, name), data)
    return files


def expand(packed, folder):
    """What the launcher expands from a compressed second stage (the host's lzhexpand)."""
    source, target = os.path.join(folder, ".source"), os.path.join(folder, ".expanded")
    write(source, packed)
    subprocess.run([LZHEXPAND, source, target], check=True, capture_output=True)
    data = read(target)
    os.remove(source)
    os.remove(target)
    return data


def record_problems(record, rows, expanded):
    """What is wrong with an integrity record (empty: nothing), checked against Python's own
    SHA-256 of the rows as stored and of the expanded second stage."""
    if len(record) != 296 or record[:8] != b"BRIR\x01\x07\x00\x00":
        return [f"header or size: {record[:8]!r}, {len(record)} bytes"]
    problems = []
    for index, data in enumerate(rows + [expanded]):
        size, digest = struct.unpack_from("<I32s", record, 8 + 36 * index)
        if (size, digest) != (len(data), hashlib.sha256(data).digest()):
            problems.append(f"entry {index + 1}: size {size}, digest {digest.hex()}")
    return problems


def run(*args, cwd=None):
    result = subprocess.run(MKSETUP + [str(a) for a in args], capture_output=True, cwd=cwd,
                            timeout=600)
    # Wine may add its own noise on stderr; mksetup's lines begin with "mksetup".
    err = [line for line in result.stderr.decode("utf-8", "replace").splitlines()
           if line.startswith("mksetup")]
    return result.returncode, result.stdout.decode("utf-8", "replace"), err


class Case(unittest.TestCase):
    def setUp(self):
        self.dir = path(self.id().split(".", 1)[1])
        shutil.rmtree(self.dir, ignore_errors=True)
        os.makedirs(self.dir)
        self.stub = write(os.path.join(self.dir, "stub", "BrannockStub.exe"), stub_bytes())

    def build(self, payload, output, *options, stub=None):
        code, _, err = run(*options, "--stub", stub or self.stub, payload, output)
        self.assertEqual((code, err), (0, []), "mksetup failed")
        return read(output)

    def check_setup(self, data, stub, payload_files):
        """The independent reader's view: consistent headers, a well-ordered tree, every stub
        resource unchanged, the seven payload resources equal to the files."""
        pe = pefile.PE(data=data)
        stub_pe = pefile.PE(data=stub)
        self.assertEqual(pe_fixture.header_problems(pe, len(data), stub_pe), [])
        self.assertEqual(pe_fixture.tree_problems(pe), [])
        self.assertEqual(pe_fixture.relocations(pe), pe_fixture.relocations(stub_pe))
        self.assertEqual(pe.FILE_HEADER.TimeDateStamp, stub_pe.FILE_HEADER.TimeDateStamp)
        resources = pe_fixture.read_resources(pe)
        expected = {k: v for k, v in pe_fixture.read_resources(stub_pe).items()
                    if not (k[0] == "FILE" and k[1] in dict(PAYLOAD).values())}
        for name, resource in PAYLOAD:
            expected[("FILE", resource, 0)] = payload_files[name]
        # The integrity record: the system's SHA-256 (OpenSSL, or bcrypt in mksetup.exe) agrees
        # with Python's on every row and on the expansion.
        record = resources.get((10, "INTEGRITY", 0), b"")
        rows = [resources.get(("FILE", resource, 0), b"") for _, resource in PAYLOAD]
        self.assertEqual(record_problems(record, rows, expand(rows[5], self.dir)), [])
        expected[(10, "INTEGRITY", 0)] = record
        self.assertEqual(sorted(resources, key=str), sorted(expected, key=str))
        for key, value in expected.items():
            self.assertEqual(resources[key], value, f"resource {key}")
        # Every other byte up to the resource section is the stub's (headers aside).
        rsrc = next(s for s in pe.sections if s.Name.startswith(b".rsrc"))
        first = min(s.PointerToRawData for s in pe.sections if s.SizeOfRawData)
        self.assertEqual(data[first:rsrc.PointerToRawData], stub[first:rsrc.PointerToRawData])
        return pe

    def no_leftovers(self, folder, *expected):
        self.assertEqual(sorted(os.listdir(folder)), sorted(expected), "files left in the folder")


class Build(Case):
    def test_payload_goes_into_the_stub(self):
        files = make_payload(os.path.join(self.dir, "payload"))
        out_dir = os.path.join(self.dir, "out")
        output = write(os.path.join(out_dir, "Setup.exe"), b"an older setup")
        # A link where the temporary file goes must not lead the write elsewhere.
        victim = write(os.path.join(self.dir, "victim"), b"keep me")
        if "wine" not in os.environ["MKSETUP"]:
            os.symlink(victim, os.path.join(out_dir, ".Setup.exe.mksetup"))
        data = self.build(os.path.join(self.dir, "payload"), output)
        self.check_setup(data, read(self.stub), {n: read(f) for n, f in files.items()})
        self.no_leftovers(out_dir, "Setup.exe")
        self.assertEqual(read(victim), b"keep me")

    def test_stub_beside_the_tool_is_the_default(self):
        # An author's folder: mksetup and BrannockStub.exe side by side, no --stub.
        tool_dir = os.path.join(self.dir, "tool")
        os.makedirs(tool_dir)
        tool = shutil.copy(MKSETUP[-1], tool_dir)
        shutil.copy(self.stub, tool_dir)
        files = make_payload(os.path.join(self.dir, "payload"))
        output = path(self.dir, "setup.exe")
        result = subprocess.run(MKSETUP[:-1] + [tool, os.path.join(self.dir, "payload"), output],
                                capture_output=True, timeout=600)
        self.assertEqual(result.returncode, 0, result.stderr)
        self.check_setup(read(output), read(self.stub), {n: read(f) for n, f in files.items()})

    def test_setup_as_stub_gets_new_payload(self):
        # A setup given as the stub: its payload is replaced, and the result is the same as the
        # one built from the plain stub.
        make_payload(os.path.join(self.dir, "p1"), seed=1)
        files = make_payload(os.path.join(self.dir, "p2"), seed=2)
        one = path(self.dir, "one.exe")
        self.build(os.path.join(self.dir, "p1"), one)
        again = self.build(os.path.join(self.dir, "p2"), path(self.dir, "again.exe"), stub=one)
        direct = self.build(os.path.join(self.dir, "p2"), path(self.dir, "direct.exe"))
        self.assertEqual(again, direct)
        self.check_setup(again, read(self.stub), {n: read(f) for n, f in files.items()})

    def test_rows_and_record_of_a_stub_in_other_languages_are_dropped(self):
        # Payload rows and a record already in the stub, in other languages and with other cases
        # of their names (Windows finds names ignoring case): none survives beside the new ones,
        # so that no row and no record exists twice. The result is the setup built on the stub
        # without them.
        files = make_payload(os.path.join(self.dir, "payload"))
        resources = dict(pe_fixture.STUB_RESOURCES)
        resources[("FILE", "TEST3", 0x0407)] = b"old row 3, German"
        resources[("FILE", "Test6", 0x0409)] = b"old second stage, mixed case"
        resources[("file", "test1", 0)] = b"old row 1, type and name in lower case"
        resources[(10, "INTEGRITY", 0x0409)] = b"BRIR old record"
        resources[(10, "integrity", 0)] = b"BRIR another"
        stub = write(path(self.dir, "langs", "stub.exe"), pe_fixture.build_stub(resources))
        plain = write(path(self.dir, "langs", "plain.exe"), pe_fixture.build_stub())
        built = self.build(os.path.join(self.dir, "payload"), path(self.dir, "langs.exe"),
                           stub=stub)
        direct = self.build(os.path.join(self.dir, "payload"), path(self.dir, "direct.exe"),
                            stub=plain)
        self.assertEqual(built, direct)
        keys = pe_fixture.read_resources(pefile.PE(data=built))
        rows = sorted(k for k in keys if str(k[0]).upper() == "FILE")
        self.assertEqual(rows, sorted(("FILE", r, 0) for _, r in PAYLOAD))
        self.assertEqual([k for k in keys if k[0] == 10 and str(k[1]).upper() == "INTEGRITY"],
                         [(10, "INTEGRITY", 0)])
        self.check_setup(built, read(plain), {n: read(f) for n, f in files.items()})

    def test_uncompressed_installer_is_compressed(self):
        installer = pe_fixture.build_stub() + b"".join(b"second stage %d\r\n" % (i % 50)
                                                       for i in range(4000))
        make_payload(os.path.join(self.dir, "payload"), installer=installer)
        output = path(self.dir, "setup.exe")
        code, _, err = run("-v", "--stub", self.stub, os.path.join(self.dir, "payload"), output)
        self.assertEqual(code, 0, err)
        self.assertTrue(any("Brannock.exe compressed" in line for line in err), err)
        packed = pe_fixture.read_resources(pefile.PE(output))[("FILE", "TEST6", 0)]
        self.assertEqual(packed[:4], b"!HZL")
        self.assertLess(len(packed), len(installer) // 4)
        write(path(self.dir, "packed.ex_"), packed)
        subprocess.run([LZHEXPAND, path(self.dir, "packed.ex_"), path(self.dir, "expanded")],
                       check=True)
        self.assertEqual(read(path(self.dir, "expanded")), installer)
        self.no_leftovers(os.path.join(self.dir, "payload"), *(
            [n for n, _ in PAYLOAD if n != "Brannock.ex_"] + ["Brannock.exe"]))

    def test_same_inputs_same_bytes(self):
        # Two folders, two output names, options in another order: the same bytes.
        outputs = []
        for i, folder in enumerate(["a", os.path.join("b", "deeper folder")]):
            base = os.path.join(self.dir, folder)
            make_payload(os.path.join(base, "payload"), installer=second_stage(3))
            icon = write(os.path.join(base, "app.ico"), make_icon())
            options = ["--icon", icon, "--version-info", "ProductName=Quernholt",
                       "--version-info", "FileVersion=1.2.3.4"]
            if i:
                options = options[2:] + options[:2]
            outputs.append(self.build(os.path.join(base, "payload"),
                                      os.path.join(base, f"out{i}.exe"), *options))
        self.assertEqual(outputs[0], outputs[1])


def bitmap_image(size, colour):
    """An icon image: BITMAPINFOHEADER (height doubled for the mask), 32-bit pixels, AND mask."""
    header = struct.pack("<IiiHHIIiiII", 40, size, 2 * size, 1, 32, 0, 0, 0, 0, 0, 0)
    return header + bytes(colour) * size * size + b"\0" * (4 * size * ((size + 31) // 32))


def png_image(size):
    def chunk(kind, data):
        return struct.pack(">I", len(data)) + kind + data + struct.pack(
            ">I", zlib.crc32(kind + data))
    rows = b"".join(b"\0" + b"\x20\x40\x80\xff" * size for _ in range(size))
    return (b"\x89PNG\r\n\x1a\n" + chunk(b"IHDR", struct.pack(">IIBBBBB", size, size, 8, 6, 0, 0, 0))
            + chunk(b"IDAT", zlib.compress(rows)) + chunk(b"IEND", b""))


def make_icon(images=None):
    images = images or [(16, bitmap_image(16, (0, 0, 255, 255))), (48, png_image(48))]
    out = struct.pack("<HHH", 0, 1, len(images))
    offset = 6 + 16 * len(images)
    body = b""
    for size, image in images:
        out += struct.pack("<BBBBHHII", size % 256, size % 256, 0, 0, 1, 32, len(image), offset)
        offset += len(image)
        body += image
    return out + body


class IconAndVersion(Case):
    def test_icon_and_version_are_shown(self):
        files = make_payload(os.path.join(self.dir, "payload"))
        icon = write(path(self.dir, "app.ico"), make_icon())
        output = path(self.dir, "setup.exe")
        data = self.build(os.path.join(self.dir, "payload"), output, "--icon", icon,
                          "--version-info", "FileDescription=Quernholt Setup",
                          "--version-info", "ProductName=Quernholt \u00e9dition",
                          "--version-info", "CompanyName=Brannock Ltd",
                          "--version-info", "FileVersion=2.5.0.17",
                          "--version-info", "ProductVersion=2.5",
                          "--version-info", "LegalCopyright=(c) 2026 Brannock")
        pe = pefile.PE(data=data)
        fixed = pe.VS_FIXEDFILEINFO[0]
        self.assertEqual((fixed.FileVersionMS, fixed.FileVersionLS), (2 << 16 | 5, 17))
        self.assertEqual((fixed.ProductVersionMS, fixed.ProductVersionLS), (2 << 16 | 5, 0))
        strings = {k.decode(): v.decode() for info in pe.FileInfo[0] if hasattr(info, "StringTable")
                   for table in info.StringTable for k, v in table.entries.items()}
        self.assertEqual(strings, {"FileDescription": "Quernholt Setup",
                                   "ProductName": "Quernholt \u00e9dition",
                                   "CompanyName": "Brannock Ltd", "FileVersion": "2.5.0.17",
                                   "ProductVersion": "2.5",
                                   "LegalCopyright": "(c) 2026 Brannock"})
        resources = pe_fixture.read_resources(pe)
        groups = [k for k in resources if k[0] == RT_GROUP_ICON]
        self.assertEqual(len(groups), 1)
        group = resources[groups[0]]
        self.assertEqual(struct.unpack_from("<HHH", group), (0, 1, 2))
        # New images are numbered from 1: Windows finds no icon whose id is 0.
        self.assertEqual([struct.unpack_from("<H", group, 6 + 14 * i + 12)[0] for i in range(2)],
                         [1, 2])
        ico = make_icon()
        for i in range(2):
            entry = group[6 + 14 * i:6 + 14 * (i + 1)]
            self.assertEqual(entry[:12], ico[6 + 16 * i:6 + 16 * i + 12])
            icon_id = struct.unpack_from("<H", entry, 12)[0]
            size, offset = struct.unpack_from("<II", ico, 6 + 16 * i + 8)
            self.assertEqual(resources[(RT_ICON, icon_id, groups[0][2])], ico[offset:offset + size])
        # The rest as without the options.
        pe_fixture_files = {n: read(f) for n, f in files.items()}
        plain = {k: v for k, v in resources.items() if k[0] not in (RT_ICON, RT_GROUP_ICON,
                                                                     RT_VERSION)}
        stub_resources = pe_fixture.read_resources(pefile.PE(self.stub))
        for key, value in stub_resources.items():
            if key[0] not in (RT_ICON, RT_GROUP_ICON, RT_VERSION):
                self.assertEqual(plain[key], value)
        self.assertEqual(plain[("FILE", "TEST1", 0)], pe_fixture_files["Quernholt.ex_"])

    def test_product_version_is_free_text(self):
        # ProductVersion takes any text; the fixed product version is the number it begins with,
        # or else FileVersion's (which must be a number).
        payload = os.path.join(self.dir, "payload")
        make_payload(payload)
        for text, numbers in (("2.5-beta1", (2 << 16 | 5, 0)), ("3.1.4.1 RC", (3 << 16 | 1, 4 << 16 | 1)),
                              ("Quernholt 2026", (7 << 16 | 1, 0)), ("1.2.3.4.5", (7 << 16 | 1, 0))):
            with self.subTest(text):
                data = self.build(payload, path(self.dir, "setup.exe"),
                                  "--version-info", "FileVersion=7.1",
                                  "--version-info", f"ProductVersion={text}")
                pe = pefile.PE(data=data)
                fixed = pe.VS_FIXEDFILEINFO[0]
                self.assertEqual((fixed.ProductVersionMS, fixed.ProductVersionLS), numbers)
                strings = {k.decode(): v.decode() for info in pe.FileInfo[0]
                           if hasattr(info, "StringTable")
                           for table in info.StringTable for k, v in table.entries.items()}
                self.assertEqual(strings["ProductVersion"], text)

    def test_icon_replaces_the_first_group_only(self):
        # A stub with two icon groups sharing an image: the first group and its own image go,
        # the other group and the shared image stay.
        def group(*ids):
            return struct.pack("<HHH", 0, 1, len(ids)) + b"".join(
                struct.pack("<BBBBHHIH", 16, 16, 0, 0, 1, 32, 40, i) for i in ids)
        resources = dict(pe_fixture.STUB_RESOURCES)
        resources.update({(RT_ICON, 1, 1033): b"own image", (RT_ICON, 2, 1033): b"shared",
                          (RT_GROUP_ICON, "MAINICON", 1033): group(1, 2),
                          (RT_GROUP_ICON, 5, 1033): group(2)})
        stub = write(path(self.dir, "icons", "stub.exe"), pe_fixture.build_stub(resources))
        make_payload(os.path.join(self.dir, "payload"))
        icon = write(path(self.dir, "app.ico"), make_icon())
        data = self.build(os.path.join(self.dir, "payload"), path(self.dir, "setup.exe"),
                          "--icon", icon, stub=stub)
        result = pe_fixture.read_resources(pefile.PE(data=data))
        icons = {k[1]: v for k, v in result.items() if k[0] == RT_ICON}
        self.assertNotIn(1, icons)
        self.assertEqual(icons[2], b"shared")
        self.assertEqual(sorted(icons), [2, 3, 4])
        self.assertEqual(result[(RT_GROUP_ICON, 5, 1033)], group(2))
        new_group = result[(RT_GROUP_ICON, "MAINICON", 1033)]
        self.assertEqual([struct.unpack_from("<H", new_group, 6 + 14 * i + 12)[0] for i in range(2)],
                         [3, 4])


def patched(data, offset, fmt, value):
    data = bytearray(data)
    struct.pack_into(fmt, data, offset, value)
    return bytes(data)


class Refusals(Case):
    """Bad input: exit 1, one line naming the problem, OUTPUT untouched, nothing left behind."""

    def expect_refused(self, label, fragment, payload=None, stub=None, output=None, options=(),
                       code=1):
        expected_code = code
        out_dir = os.path.join(self.dir, label.replace(" ", "_"))
        os.makedirs(out_dir, exist_ok=True)
        output = output or write(os.path.join(out_dir, "Setup.exe"), b"older setup")
        before = {n: read(os.path.join(out_dir, n)) for n in os.listdir(out_dir)}
        code, out, err = run(*options, "--stub", stub or self.stub,
                             payload or os.path.join(self.dir, "payload"), output)
        with self.subTest(label):
            self.assertEqual(code, expected_code, f"{label}: {err}")
            self.assertEqual(len(err), 1, f"{label}: {err}")
            self.assertIn(fragment, err[0], label)
            self.assertEqual(out, "")
            after = {n: read(os.path.join(out_dir, n)) for n in os.listdir(out_dir)}
            self.assertEqual(after, before, f"{label}: files changed")

    def test_bad_stubs(self):
        make_payload(os.path.join(self.dir, "payload"))
        stub = read(self.stub)
        pe = pefile.PE(data=stub)
        opt = pe.DOS_HEADER.e_lfanew + 24
        table = opt + pe.FILE_HEADER.SizeOfOptionalHeader
        cases = [
            ("missing stub", "cannot open", os.path.join(self.dir, "no such stub.exe")),
            ("not a PE", "not a 32-bit Windows program: no MZ header",
             b"just some text\n" * 20),
            ("truncated headers", "truncated optional header", stub[:opt + 40]),
            ("truncated section table", "truncated section table", stub[:table + 50]),
            ("64-bit program", "a 64-bit (PE32+) program", patched(stub, opt, "<H", 0x20B)),
            ("overlay", "13 bytes appended after its last section, which rebuilding the program "
             "would lose: give it without appended data", stub + b"appended data"),
            ("overlapping sections", "sections overlap", patched(stub, table + 8, "<I", 0xFFFFFFFF)),
            ("console program", "not a Windows GUI program", patched(stub, opt + 68, "<H", 3)),
            ("DLL", "not a program", patched(stub, opt - 2, "<H", 0x2102)),
        ]
        # Neutral file names: a name that holds the expected fragment would match any message
        # that names the file.
        for i, (label, fragment, content) in enumerate(cases):
            bad = content if isinstance(content, str) else write(
                os.path.join(self.dir, "stubs", f"stub{i}.exe"), content)
            self.expect_refused(label, fragment, stub=bad, code=3 if label == "missing stub" else 1)

    def test_bad_payload_and_options(self):
        payload = os.path.join(self.dir, "payload")
        files = make_payload(payload)
        folder_row = os.path.join(self.dir, "folder_row")
        make_payload(folder_row)
        os.remove(os.path.join(folder_row, "Orbisk.txt"))
        os.makedirs(os.path.join(folder_row, "Orbisk.txt"))
        lacking = os.path.join(self.dir, "lacking")
        make_payload(lacking)
        for name in ("Vormaplex.ex_", "Brannock.ex_", "Brannock.lst"):
            os.remove(os.path.join(lacking, name))
        bad_icon = write(path(self.dir, "bad.ico"), b"\0\0\1\0\1\0" + b"\0" * 16)
        text_icon = write(path(self.dir, "text.ico"), b"not an icon at all")
        self.expect_refused("a folder as payload file", "lacks Orbisk.txt (a folder stands there)",
                            payload=folder_row)
        if "wine" not in os.environ["MKSETUP"]:  # Wine has no notion of a pipe in a folder
            pipe_row = os.path.join(self.dir, "pipe_row")
            make_payload(pipe_row)
            os.remove(os.path.join(pipe_row, "Brannock.lst"))
            os.mkfifo(os.path.join(pipe_row, "Brannock.lst"))
            self.expect_refused("a pipe as payload file", "Brannock.lst: is not a plain file",
                                payload=pipe_row)
        self.expect_refused("missing payload files",
                            "lacks Vormaplex.ex_, Brannock.ex_, Brannock.lst", payload=lacking)
        self.expect_refused("output is the stub", "is the stub", output=self.stub)
        self.expect_refused("output is a payload file", "is a payload file",
                            output=files["Tennamil.txt"])
        self.expect_refused("icon with an image outside it", "not a usable .ico file",
                            options=["--icon", bad_icon])
        self.expect_refused("icon that is text", "not a usable .ico file",
                            options=["--icon", text_icon])
        # A version number the resource cannot take is wrong usage: its line, then the usage.
        for bad in ("1.2.3.4.5", "1..2", "70000", "1.2a", "2.5-beta1", ""):
            with self.subTest(f"bad version {bad}"):
                code, out, err = run("--version-info", f"FileVersion={bad}", "--stub", self.stub,
                                     payload, path(self.dir, "version.exe"))
                self.assertEqual((code, out), (2, ""), err)
                self.assertEqual(err[0], f"mksetup: --version-info FileVersion={bad}: not a "
                                 "version number such as 1.2.3.4 (each part at most 65535)")
                self.assertFalse(os.path.exists(path(self.dir, "version.exe")))

    def test_payload_past_the_limit(self):
        # Sparse files: 1200 MiB of payload is refused before it is read.
        payload = os.path.join(self.dir, "huge")
        make_payload(payload)
        for name in ("Quernholt.ex_", "Vormaplex.ex_"):
            with open(os.path.join(payload, name), "wb") as f:
                f.truncate(600 << 20)
        self.expect_refused("payload past the limit", "limited to 1048576000 bytes (1000 MiB)",
                            payload=payload)

    # --- the size limit counts the second stage as stored (compressed) ---
    @unittest.skipIf("wine" in os.environ["MKSETUP"], "compresses 8 MiB: too slow under Wine")
    def test_limit_counts_the_stored_second_stage(self):
        # Brannock.exe of 8 MiB that compresses to a few hundred KiB, beside sparse rows that
        # leave 2 MiB below the limit: it fits, as its compressed form would, and checks out.
        limit, stub_size = 1000 << 20, len(read(self.stub))
        program = pe_fixture.build_stub() + bytes(8 << 20)
        payload = os.path.join(self.dir, "big")
        make_payload(payload, installer=program)
        stored = sum(os.path.getsize(os.path.join(payload, n)) for n, _ in PAYLOAD[:5])
        with open(os.path.join(payload, "Quernholt.ex_"), "r+b") as f:
            f.truncate(limit - stub_size - stored - (2 << 20))
        output = path(self.dir, "big.exe")
        code, _, err = run("-v", "--stub", self.stub, payload, output)
        self.assertEqual(code, 0, err)
        compressed = int(next(e for e in err if "compressed:" in e).split("-> ")[1].split()[0])
        self.assertLess(os.path.getsize(output), limit)
        self.assertEqual(run("-t", "-s", output), (0, "", []))
        os.remove(output)
        # 100 bytes below the limit for stub and stored rows: the compressed second stage does
        # not fit. Both figures, the size counted with the compressed row (not with 8 MiB), and
        # what to do; nothing written.
        with open(os.path.join(payload, "Quernholt.ex_"), "r+b") as f:
            f.truncate(os.path.getsize(os.path.join(payload, "Quernholt.ex_")) + (2 << 20) - 100)
        code, out, err = run("--stub", self.stub, payload, output)
        self.assertEqual((code, out, len(err)), (1, "", 1), err)
        at_least = int(err[0].split("the setup would be at least ")[1].split()[0])
        self.assertGreater(at_least, limit)
        self.assertLess(at_least, limit + (1 << 20))
        self.assertIn(f"limited to {limit} bytes (1000 MiB): make the payload at least "
                      f"{at_least - limit} bytes smaller", err[0])
        # Brannock.exe's own size and its compressed size, the figure that counted.
        self.assertIn(f" bytes (Brannock.exe of {len(program)} bytes compressed to {compressed} "
                      "bytes), and a setup", err[0])
        self.assertFalse(os.path.exists(output))
        # Stub and rows as stored 10 bytes below the limit: the program's headers, resource tree
        # and alignment take it past; the address space it needs, in exact figures.
        stored = sum(os.path.getsize(os.path.join(payload, n)) for n, _ in PAYLOAD[:5])
        with open(os.path.join(payload, "Quernholt.ex_"), "r+b") as f:
            f.truncate(os.path.getsize(os.path.join(payload, "Quernholt.ex_")) + limit - 10 -
                       stub_size - stored - compressed - 77)
        code, out, err = run("--stub", self.stub, payload, output)
        self.assertEqual((code, out, len(err)), (1, "", 1), err)
        needed = int(err[0].split("would need at least ")[1].split()[0])
        self.assertIn(f"big.exe: the program would need at least {needed} bytes of address space "
                      f"when loaded, and at most {limit} bytes (1000 MiB) can be given to it: "
                      f"make the resources at least {needed - limit} bytes smaller", err[0])
        self.assertFalse(os.path.exists(output))

    def test_payload_that_changes_while_read(self):
        # A file that says it is empty and then gives bytes (a link to a file under /proc): the
        # failure comes late, after the headers and earlier rows went out, and must still leave
        # OUTPUT as it was.
        payload = os.path.join(self.dir, "changing")
        make_payload(payload)
        os.remove(os.path.join(payload, "Brannock.lst"))
        os.symlink("/proc/self/status", os.path.join(payload, "Brannock.lst"))
        self.expect_refused("payload that changes while read",
                            "Brannock.lst: changed while being read", payload=payload)

    def test_usage(self):
        # Every usage error exits 2 with its line and the usage; -h and --help print the help.
        for args, code in ((["--help"], 0), (["-h"], 0), (["--version"], 0),
                           (["--frobnicate", "a", "b"], 2), (["only-one"], 2), (["--stub"], 2),
                           (["--version-info", "Comments=hello", "a", "b"], 2),
                           (["--version-info", "ProductName", "a", "b"], 2),
                           (["--overwrite=yes", "-e", "a"], 2), (["-ex", "a"], 2),
                           (["-e", "-d"], 2), (["--digests", "-t", "a"], 2)):
            with self.subTest(args):
                result, out, err = run(*args)
                self.assertEqual(result, code, (args, err))
                if code == 0:
                    self.assertIn("mksetup", out)
        # Why, in one line before the usage.
        for args, line in ((["-l", "a.exe", "b.exe"], "-l reads one SETUP.exe, 2 names given"),
                           (["-t", "a", "b", "c"], "-t reads one SETUP.exe, 3 names given"),
                           (["--digests", "a.exe"], "--digests goes with -l"),
                           (["--digests", "payload", "out.exe"], "--digests goes with -l"),
                           (["-e"], "-e needs SETUP.exe"),
                           (["payload"], "building a setup takes PAYLOAD_DIR and OUTPUT.exe, 1 "
                            "name given; -l, -t or -e read a built setup")):
            with self.subTest(args):
                result = subprocess.run(MKSETUP + args, capture_output=True, timeout=600)
                err = [line for line in result.stderr.decode().splitlines()
                       if line.startswith("mksetup") or line.startswith("usage")]
                self.assertEqual(result.returncode, 2)
                self.assertEqual(err[:2], [f"mksetup: {line}", "usage: mksetup [options] "
                                           "PAYLOAD_DIR OUTPUT.exe"], args)


def sign(unsigned, signed):
    """Signs `unsigned` into `signed` with osslsigncode and a fresh self-signed certificate made
    beside it, as an author would; returns the certificate's file."""
    folder = os.path.dirname(signed)
    key, cert = os.path.join(folder, "key.pem"), os.path.join(folder, "cert.pem")
    subprocess.run(["openssl", "req", "-x509", "-newkey", "rsa:2048", "-nodes", "-days", "2",
                    "-subj", "/CN=Brannock test signer", "-keyout", key, "-out", cert,
                    "-addext", "extendedKeyUsage=codeSigning"], check=True, capture_output=True)
    subprocess.run(["osslsigncode", "sign", "-certs", cert, "-key", key, "-n", "Brannock",
                    "-in", unsigned, "-out", signed], check=True, capture_output=True)
    return cert


class Signing(Case):
    """Sign the output with osslsigncode; a signed stub loses its signature with a warning."""

    def test_sign_then_rebuild_from_signed(self):
        payload = os.path.join(self.dir, "payload")
        make_payload(payload)
        plain = path(self.dir, "setup.exe")
        plain_bytes = self.build(payload, plain)
        signed = path(self.dir, "signed.exe")
        cert = sign(plain, signed)
        verify = subprocess.run(["osslsigncode", "verify", "-CAfile", cert, "-in", signed],
                                capture_output=True, text=True)
        self.assertEqual(verify.returncode, 0, verify.stdout + verify.stderr)
        self.assertIn("Signature verification: ok", verify.stdout)

        # The signed setup as the stub: the signature goes, with a warning, and the result is
        # what the unsigned stub gives.
        again = path(self.dir, "again.exe")
        code, _, err = run("--stub", signed, payload, again)
        self.assertEqual(code, 0, err)
        self.assertEqual(len(err), 1, err)
        self.assertIn("warning", err[0])
        self.assertIn("Authenticode signature", err[0])
        self.assertEqual(read(again), plain_bytes)
        unsigned = subprocess.run(["osslsigncode", "verify", "-CAfile", cert, "-in", again],
                                  capture_output=True, text=True)
        self.assertNotEqual(unsigned.returncode, 0)


# --- An author's mistakes refused before anything is written; list, test and extract ---------

WINE = "wine" in os.environ["MKSETUP"]


def tree(folder):
    """Every file under `folder` with its bytes (links as their targets' names)."""
    found = {}
    for root, dirs, files in os.walk(folder):
        for name in dirs + files:
            full = os.path.join(root, name)
            if os.path.islink(full):
                found[os.path.relpath(full, folder)] = ("link", os.readlink(full))
            elif os.path.isfile(full):
                found[os.path.relpath(full, folder)] = read(full)
    return found


def dll(program):
    return patched(program, pefile.PE(data=program).DOS_HEADER.e_lfanew + 22, "<H", 0x2102)


def pe32_plus(program):
    return patched(program, pefile.PE(data=program).DOS_HEADER.e_lfanew + 24, "<H", 0x20B)


class AuthorChecks(Case):
    """What cannot work is refused: exit code, one line naming the file, nothing created, no
    input changed. One table; each row a folder of its own."""

    def test_refusals(self):
        program = second_stage()
        good = packed(program)
        # Copies of the tool: one a row names as OUTPUT, one without a stub beside it.
        tool_dir = os.path.join(self.dir, "tool")
        os.makedirs(tool_dir)
        tool = shutil.copy(MKSETUP[-1], tool_dir)
        lone_tool = shutil.copy(MKSETUP[-1],
                                os.path.join(self.dir, "lone-" + os.path.basename(tool)))
        icon = write(path(self.dir, "inputs", "app.ico"), make_icon())

        # label, exit code, fragment of the line, payload changes {name: bytes, None to remove,
        # ("link", target)}, OUTPUT (None: a fresh name; a name in the payload folder), options,
        # where it makes sense (native only: Wine folds case and has no dangling links)
        rows = [
            ("Brannock.ex_ not compressed", 1, "Brannock.ex_: not a compressed file",
             {"Brannock.ex_": b"MZ plain bytes, no header" * 9}, None, []),
            ("Brannock.ex_ truncated", 1, "Brannock.ex_: truncated",
             {"Brannock.ex_": good[:len(good) // 2]}, None, []),
            ("Brannock.ex_ of a text", 1, "Brannock.ex_: expands to something that is not a "
             "32-bit Windows program: no MZ header",
             {"Brannock.ex_": packed(b"setup notes\r\n" * 200)}, None, []),
            ("Brannock.ex_ of a DLL", 1, "not a 32-bit Windows program: a DLL",
             {"Brannock.ex_": packed(dll(program))}, None, []),
            ("Brannock.exe empty", 1, "Brannock.exe: not a 32-bit Windows program: it is empty",
             {"Brannock.ex_": None, "Brannock.exe": b""}, None, []),
            ("Brannock.exe text", 1, "Brannock.exe: not a 32-bit Windows program: no MZ header",
             {"Brannock.ex_": None, "Brannock.exe": b"echo hello\r\n" * 40}, None, []),
            ("Brannock.exe PE32+", 1, "Brannock.exe: not a 32-bit Windows program: a 64-bit",
             {"Brannock.ex_": None, "Brannock.exe": pe32_plus(program)}, None, []),
            ("both Brannock.ex_ and another .exe", 1, "payload: Brannock.ex_ stands beside "
             "Brannock.exe, which is not what it expands to: remove one",
             {"Brannock.exe": second_stage(seed=2)}, None, []),
            ("OUTPUT is the icon", 1, "is the --icon file", {}, icon, ["--icon", icon]),
            ("OUTPUT is mksetup", 1, "is mksetup itself", {}, tool, []),
            ("OUTPUT a hard link to a payload file", 1,
             "is a hard link to a payload file (Orbisk.txt)", {},
             "hardlink:Orbisk.txt", []),
            ("no = in --version-info", 2, "--version-info ProductName: expected KEY=VALUE", {},
             None, ["--version-info", "ProductName"]),
            ("a key given twice", 2, "--version-info ProductName given twice", {}, None,
             ["--version-info", "ProductName=A", "--version-info", "ProductName=B"]),
            ("no stub beside the tool", 3, "BrannockStub.exe: not found (use --stub FILE)", {},
             None, ["nostub"]),
        ]
        if not WINE:
            rows += [
                ("a dangling link", 1, "payload: lacks Tennamil.txt (a dangling link stands there) "
                 "(a setup needs all seven payload files)",
                 {"Tennamil.txt": ("link", "/nonexistent/Tennamil.txt")}, None, []),
                ("a name in the wrong case", 1,
                 "payload: lacks Orbisk.txt (found orbisk.txt; names are case-sensitive) (a setup",
                 {"Orbisk.txt": None, "orbisk.txt": b"terms"}, None, []),
                # --- every problem of the folder in one line; brannock.exe's case ---
                ("brannock.exe in the wrong case", 1,
                 "payload: lacks Brannock.ex_ (found brannock.exe; names are case-sensitive: name "
                 "it Brannock.exe to have it compressed) (a setup needs all seven payload files)",
                 {"Brannock.ex_": None, "brannock.exe": program}, None, []),
                ("every problem at once", 1,
                 "payload: lacks Vormaplex.ex_, Tennamil.txt (a dangling link stands there), "
                 "Orbisk.txt (found ORBISK.TXT; names are case-sensitive), Brannock.lst (a folder "
                 "stands there) (a setup needs all seven payload files)",
                 {"Vormaplex.ex_": None, "Tennamil.txt": ("link", "/nonexistent/x"),
                  "Orbisk.txt": None, "ORBISK.TXT": b"terms", "Brannock.lst": ("folder",)},
                 None, []),
            ]
        for label, code, fragment, changes, output, options in rows:
            with self.subTest(label):
                base = os.path.join(self.dir, label.replace(" ", "_"))
                payload = os.path.join(base, "payload")
                make_payload(payload)
                for name, data in changes.items():
                    target = os.path.join(payload, name)
                    if os.path.lexists(target):
                        os.remove(target)
                    if data == ("folder",):
                        os.makedirs(target)
                    elif isinstance(data, tuple):
                        os.symlink(data[1], target)
                    elif data is not None:
                        write(target, data)
                if output is None:
                    output = os.path.join(base, "out", "Setup.exe")
                    os.makedirs(os.path.dirname(output))
                elif output.startswith("hardlink:"):
                    output_dir = os.path.join(base, "out")
                    os.makedirs(output_dir)
                    os.link(os.path.join(payload, output.split(":", 1)[1]),
                            os.path.join(output_dir, "Setup.exe"))
                    output = os.path.join(output_dir, "Setup.exe")
                watched = [base, os.path.dirname(output), os.path.dirname(icon), tool_dir]
                before = {folder: tree(folder) for folder in watched}
                if options == ["nostub"]:
                    command = MKSETUP[:-1] + [lone_tool, payload, output]
                elif output == tool:  # the copy runs, and is named as OUTPUT
                    command = MKSETUP[:-1] + [tool, "--stub", self.stub, payload, output]
                else:
                    command = MKSETUP + options + ["--stub", self.stub, payload, output]
                result = subprocess.run(command, capture_output=True, timeout=600)
                err = [line for line in result.stderr.decode("utf-8", "replace").splitlines()
                       if line.startswith("mksetup")]
                self.assertEqual(result.returncode, code, f"{label}: {err}")
                self.assertEqual(len(err), 1, f"{label}: {err}")
                self.assertIn(fragment, err[0], label)
                for folder in watched:
                    self.assertEqual(tree(folder), before[folder], f"{label}: {folder} changed")

    def test_extra_file_is_a_warning(self):
        payload = os.path.join(self.dir, "payload")
        files = make_payload(payload)
        write(os.path.join(payload, "notes.txt"), b"not for the setup")
        output = path(self.dir, "setup.exe")
        code, _, err = run("--stub", self.stub, payload, output)
        self.assertEqual(code, 0, err)
        self.assertEqual(len(err), 1, err)
        self.assertIn("warning", err[0])
        self.assertIn("notes.txt: not a payload file; left out", err[0])
        self.check_setup(read(output), read(self.stub), {n: read(f) for n, f in files.items()})

    def test_interrupted_run_leaves_nothing(self):
        # 700 MiB of sparse payload: long enough to interrupt while the temporary file is written.
        # Under Wine, SIGINT arrives as Ctrl-C, and SIGKILL ends the process as a crash or
        # TerminateProcess would: the file, marked for deletion on close, goes either way.
        # The waits below end as soon as what they wait for happens; their limits only guard
        # against a hang (a start of mksetup.exe under an emulated Wine on a busy machine can
        # take minutes). The process is ended on every way out, a failed check included.
        payload = os.path.join(self.dir, "payload")
        make_payload(payload)
        for name in ("Quernholt.ex_", "Quernholt.Zeph_"):
            with open(os.path.join(payload, name), "wb") as f:
                f.truncate(350 << 20)
        for sig in (signal.SIGINT, signal.SIGKILL) if WINE else (signal.SIGINT, signal.SIGTERM):
            with self.subTest(sig.name):
                out_dir = os.path.join(self.dir, "out-" + sig.name)
                os.makedirs(out_dir)
                process = subprocess.Popen(MKSETUP + ["--stub", self.stub, payload,
                                                      os.path.join(out_dir, "Setup.exe")],
                                           stderr=subprocess.DEVNULL)
                try:
                    self.interrupt_while_writing(process, sig, out_dir)
                finally:
                    if process.poll() is None:
                        process.kill()
                    process.wait()

    def interrupt_while_writing(self, process, sig, out_dir):
        def writing():  # the temporary file (whatever its name) has grown
            with os.scandir(out_dir) as entries:
                for entry in entries:
                    try:
                        if entry.stat().st_size > 0:
                            return True
                    except FileNotFoundError:
                        pass
            return False

        deadline = time.monotonic() + 300
        while not writing():
            self.assertIsNone(process.poll(), "finished before it could be interrupted")
            self.assertLess(time.monotonic(), deadline, "never started writing")
            time.sleep(0.005)
        process.send_signal(sig)
        code = process.wait(timeout=300)
        if not WINE:  # Wine ends a program stopped by Ctrl-C with status 0
            self.assertEqual(code, -sig)
        # The file goes when its last handle is closed. After SIGKILL that is wineserver's work
        # once it has seen the process end, which may come a while after wait().
        settle = time.monotonic() + (120 if WINE else 0)
        while os.listdir(out_dir) and time.monotonic() < settle:
            time.sleep(0.05)
        self.assertEqual(os.listdir(out_dir), [], "left behind")

    def test_interrupted_extract_leaves_nothing(self):
        # -e on a setup with a 300 MiB row, interrupted while it writes that row's temporary
        # file: nothing is left in the folder. Temporaries that a killed run left behind neither
        # block the next run nor survive it.
        payload = os.path.join(self.dir, "payload")
        make_payload(payload)
        with open(os.path.join(payload, "Quernholt.ex_"), "wb") as f:
            f.truncate(300 << 20)
        setup = path(self.dir, "Setup.exe")
        self.build(payload, setup)
        out_dir = os.path.join(self.dir, "out")
        for sig in (signal.SIGINT, signal.SIGKILL) if WINE else (signal.SIGINT, signal.SIGTERM,
                                                                  signal.SIGHUP):
            with self.subTest(sig.name):
                shutil.rmtree(out_dir, ignore_errors=True)
                process = subprocess.Popen(MKSETUP + ["-e", "-s", "-d", out_dir, setup],
                                           stderr=subprocess.DEVNULL)
                try:
                    # Only guards against a hang: the check pass reads 300 MiB first.
                    deadline = time.monotonic() + 600

                    def writing():
                        try:
                            with os.scandir(out_dir) as entries:
                                return any(e.stat().st_size > 0 for e in entries)
                        except FileNotFoundError:
                            return False
                    while not writing():
                        self.assertIsNone(process.poll(), "finished before it could be interrupted")
                        self.assertLess(time.monotonic(), deadline)
                        time.sleep(0.005)
                    process.send_signal(sig)
                    code = process.wait(timeout=120)
                finally:
                    if process.poll() is None:
                        process.kill()
                        process.wait()
                if not WINE:
                    self.assertEqual(code, -sig)
                settle = time.monotonic() + (10 if WINE else 0)
                while os.listdir(out_dir) and time.monotonic() < settle:
                    time.sleep(0.05)
                self.assertEqual(os.listdir(out_dir), [], "left behind")
        # What a killed run leaves at the temporaries' names: natively no obstacle, and gone
        # after. On Windows the system removes them however a run ends, so anything there was put
        # there: it is left alone and named (tested with a link in Hazards).
        for overwrite in ([], ["--overwrite"]):
            with self.subTest(overwrite=overwrite):
                shutil.rmtree(out_dir, ignore_errors=True)
                os.makedirs(out_dir)
                stale = [".Orbisk.txt.mksetup", ".Brannock.exe.mksetup"]
                for name in stale:
                    write(os.path.join(out_dir, name), b"stale")
                if overwrite:
                    write(os.path.join(out_dir, "Tennamil.txt"), b"an older file")
                if WINE:
                    code, _, err = run("-e", "-s", *overwrite, "-d", out_dir, setup)
                    self.assertEqual(code, 1, err)
                    self.assertTrue(any(".Orbisk.txt.mksetup: is in the way" in line
                                        for line in err), err)
                    self.assertEqual(read(os.path.join(out_dir, stale[0])), b"stale")
                    continue
                self.assertEqual(run("-e", "-s", *overwrite, "-d", out_dir, setup), (0, "", []))
                self.assertEqual(sorted(os.listdir(out_dir)),
                                 sorted([name for name, _ in PAYLOAD] + ["Brannock.exe"]))
                self.assertEqual(read(os.path.join(out_dir, "Tennamil.txt")),
                                 read(os.path.join(payload, "Tennamil.txt")))


def resource_entries(pe):
    """((type, name, language), data entry) of every resource of a parsed program."""
    for t in pe.DIRECTORY_ENTRY_RESOURCE.entries:
        for n in t.directory.entries:
            for lang in n.directory.entries:
                yield ((str(t.name) if t.name is not None else t.id,
                        str(n.name) if n.name is not None else n.id, lang.id), lang)


def has_record(data):
    return any(key[0] == 10 and key[1] == "INTEGRITY"
               for key in pe_fixture.read_resources(pefile.PE(data=data)))


class Inspect(Case):
    """--list, --test and --extract on the built setup, a signed one and a damaged one."""

    def setUp(self):
        super().setUp()
        self.payload = os.path.join(self.dir, "payload")
        self.files = make_payload(self.payload)
        self.setup_exe = path(self.dir, "setup.exe")
        self.data = self.build(self.payload, self.setup_exe, "--icon",
                               write(path(self.dir, "app.ico"), make_icon()),
                               "--version-info", "ProductName=Quernholt",
                               "--version-info", "FileVersion=2.5.0.1")

    def expected_files(self):
        files = {name: read(f) for name, f in self.files.items()}
        files["Brannock.exe"] = second_stage()
        return files

    def check_round_trip(self, setup, signed):
        # list: every row with its size and SHA-256, the expanded second stage, the extras; the
        # digests as recorded, or (--digests) as computed: the same for a sound setup.
        files = self.expected_files()
        for options in ([], ["--digests"]):
            code, out, err = run("-l", *options, setup)
            self.assertEqual((code, err), (0, []))
            lines = out.splitlines()
            for number, (name, resource) in enumerate(PAYLOAD, 1):
                row = next(line.split() for line in lines if line.split()[:1] == [str(number)])
                self.assertEqual(row[1:], [resource, name, str(len(files[name])),
                                           hashlib.sha256(files[name]).hexdigest()], options)
            expanded = next(line.split() for line in lines if line.split()[:1] == ["expands"])
            self.assertEqual(expanded[1:], ["Brannock.exe", str(len(files["Brannock.exe"])),
                                            hashlib.sha256(files["Brannock.exe"]).hexdigest()])
        self.assertIn("  ProductName=Quernholt", lines)
        self.assertIn("  FileVersion=2.5.0.1", lines)
        self.assertIn("icon: yes", lines)
        self.assertIn("signature: yes (Authenticode)" if signed else "signature: none", lines)
        self.assertIn("integrity record: " + ("yes" if has_record(read(setup)) else "none"),
                      lines)

        # test: all is well.
        code, out, err = run("-t", setup)
        self.assertEqual((code, err), (0, []))
        self.assertIn("OK", out)
        self.assertEqual(run("-t", "-s", setup), (0, "", []))
        self.assertEqual(run("-tq", setup), (0, "", []))

        # extract: the seven files and Brannock.exe, into a new folder (the option's forms).
        target = os.path.join(os.path.dirname(setup), "extracted " + os.path.basename(setup))
        for options in (["-e", "-s", "-d", target], ["-esd" + target], ["--extract", "-q",
                                                                         "--output-dir=" + target]):
            shutil.rmtree(target, ignore_errors=True)
            code, out, err = run(*options, setup)
            self.assertEqual((code, out, err), (0, "", []), options)
            self.assertEqual(tree(target), files)
        # A folder that holds files only when asked; a link at a final name is replaced, and
        # what it pointed to keeps its bytes.
        write(os.path.join(target, "Orbisk.txt"), b"an older file")
        code, _, err = run("-e", "-d", target, setup)
        self.assertEqual(code, 3)
        self.assertEqual(len(err), 1, err)
        self.assertIn("already holds Quernholt.ex_, Vormaplex.ex_", err[0])
        self.assertIn("Brannock.exe (use --overwrite to replace what is there", err[0])
        self.assertEqual(read(os.path.join(target, "Orbisk.txt")), b"an older file")
        victim = write(path(self.dir, "victim"), b"keep me")
        if not WINE:
            os.remove(os.path.join(target, "Brannock.lst"))
            os.symlink(victim, os.path.join(target, "Brannock.lst"))
        code, _, err = run("-e", "-s", "--overwrite", "-d", target, setup)
        self.assertEqual((code, err), (0, []))
        self.assertEqual(tree(target), files)
        self.assertEqual(read(victim), b"keep me")
        # A dangling link as the folder is named as one, and nothing is made where it points.
        if not WINE:
            dangling = path(self.dir, "dangling folder")
            os.symlink(path(self.dir, "nowhere"), dangling)
            code, _, err = run("-e", "-d", dangling, setup)
            self.assertEqual((code, len(err)), (3, 1), err)
            self.assertIn("is a dangling link, not a folder", err[0])
            self.assertFalse(os.path.exists(path(self.dir, "nowhere")))
            os.remove(dangling)

    # --- -e where the author stands, and of named files ---
    def test_extract_defaults_and_named_files(self):
        names = [name for name, _ in PAYLOAD] + ["Brannock.exe"]
        files = self.expected_files()

        def lines(out):  # mksetup.exe joins a folder and a name with a backslash
            return out.replace("\\", "/").splitlines()

        # Beside the setup: a new folder named after it; each name as its file is in place.
        code, out, err = run("-e", "setup.exe", cwd=self.dir)
        self.assertEqual((code, err), (0, []))
        self.assertEqual(lines(out), [os.path.join("setup", n) for n in names])
        self.assertEqual(tree(path(self.dir, "setup")), files)
        if not WINE:  # the second stage is a program: it can be run where it was extracted
            for name in names:
                mode = os.stat(path(self.dir, "setup", name)).st_mode
                self.assertEqual(bool(mode & 0o100), name == "Brannock.exe", (name, oct(mode)))
        # A setup named without ".exe" (as a download may be): the folder is the name with ".d".
        shutil.copy(self.setup_exe, path(self.dir, "Setup"))
        code, out, err = run("-e", "-s", "Setup", cwd=self.dir)
        self.assertEqual((code, err), (0, []))
        self.assertEqual(tree(path(self.dir, "Setup.d")), files)
        # Again: what would be replaced is named, and kept.
        write(path(self.dir, "setup", "Orbisk.txt"), b"edited")
        code, out, err = run("-e", "setup.exe", cwd=self.dir)
        self.assertEqual((code, out, len(err)), (3, "", 1), err)
        self.assertIn("setup: already holds " + ", ".join(names) + " (use --overwrite", err[0])
        self.assertEqual(read(path(self.dir, "setup", "Orbisk.txt")), b"edited")
        # A folder with other files: they stay. Named files only: those, in row order.
        target = path(self.dir, "named")
        write(os.path.join(target, "notes.txt"), b"mine")
        code, out, err = run("-e", "-d", target, self.setup_exe, "Brannock.exe", "Orbisk.txt")
        self.assertEqual((code, err), (0, []))
        self.assertEqual(lines(out), [os.path.join(target, n)
                                      for n in ("Orbisk.txt", "Brannock.exe")])
        self.assertEqual(tree(target), {"notes.txt": b"mine", "Orbisk.txt": files["Orbisk.txt"],
                                        "Brannock.exe": files["Brannock.exe"]})
        # A name the setup does not have: wrong usage, nothing read or written.
        code, out, err = run("-e", "-d", path(self.dir, "none"), self.setup_exe, "orbisk.txt")
        self.assertEqual(code, 2)
        self.assertIn("mksetup: orbisk.txt: no such file in a setup; its files are Quernholt.ex_",
                      err[0])
        self.assertFalse(os.path.exists(path(self.dir, "none")))

    def test_extracted_folder_builds_the_same_rows(self):
        # -e writes Brannock.ex_ and, beside it, the Brannock.exe it expands to: that folder is a
        # payload folder as it stands, and gives the same rows and record.
        extracted = path(self.dir, "extracted")
        self.assertEqual(run("-e", "-s", "-d", extracted, self.setup_exe), (0, "", []))
        again = self.build(extracted, path(self.dir, "again.exe"))

        def rows(data):
            resources = pe_fixture.read_resources(pefile.PE(data=data))
            return {key: value for key, value in resources.items()
                    if key[0] == "FILE" or key[:2] == (10, "INTEGRITY")}
        self.assertEqual(rows(again), rows(self.data))
        self.assertEqual(len(rows(again)), 8)

    def test_name_taken_in_another_case_is_not_replaced(self):
        # BRANNOCK.LST in the folder: where the file system takes it for Brannock.lst (Windows),
        # -e refuses as for any file in the way and the author's file keeps its bytes; where
        # names differ by case (Linux), it is another file and stays beside the new one.
        target = path(self.dir, "cased")
        mine = write(os.path.join(target, "BRANNOCK.LST"), b"keep")
        code, out, err = run("-e", "-s", "-d", target, self.setup_exe)
        self.assertEqual(read(mine), b"keep")
        if WINE:
            self.assertEqual((code, out), (3, ""), err)
            self.assertEqual(len(err), 1, err)
            self.assertIn("already holds Brannock.lst (as BRANNOCK.LST) (use --overwrite", err[0])
            self.assertEqual(sorted(os.listdir(target)), ["BRANNOCK.LST"])
        else:
            self.assertEqual((code, err), (0, []))
            self.assertEqual(read(os.path.join(target, "Brannock.lst")),
                             self.expected_files()["Brannock.lst"])

    # --- exit codes a script can tell apart ---
    def test_exit_codes(self):
        damaged = bytearray(self.data)
        pe = pefile.PE(data=self.data)
        row3 = next(pe.get_offset_from_rva(entry.data.struct.OffsetToData)
                    for key, entry in resource_entries(pe) if key[:2] == ("FILE", "TEST3"))
        damaged[row3] ^= 0x01
        bad = write(path(self.dir, "damaged.exe"), bytes(damaged))
        text = write(path(self.dir, "notes.exe"), b"not a program\n" * 10)
        for label, args, code in (
                ("good", ["-t", self.setup_exe], 0),
                ("listed", ["-l", self.setup_exe], 0),
                ("damaged", ["-t", bad], 1),
                ("not a setup", ["-t", text], 1),
                ("payload refused", ["--stub", self.stub, path(self.dir, "app.ico"),
                                     path(self.dir, "out.exe")], 1),
                ("usage", ["-t", self.setup_exe, bad], 2),
                ("no such setup", ["-t", path(self.dir, "missing.exe")], 3),
                ("no such payload folder", ["--stub", self.stub, path(self.dir, "nothing"),
                                            path(self.dir, "out.exe")], 3),
                ("output folder missing", ["--stub", self.stub, self.payload,
                                           path(self.dir, "nodir", "out.exe")], 3),
                ("folder cannot be made", ["-e", "-d", path(self.dir, "notes.exe", "sub"),
                                           self.setup_exe], 3),
                ("-d names a file", ["-e", "-d", text, self.setup_exe], 3),
                ("files already there", ["-e", "-d", self.payload, self.setup_exe], 3)):
            with self.subTest(label):
                result, _, err = run(*args)
                self.assertEqual(result, code, (label, err))

    # --- -l --tsv for scripts ---
    def test_list_for_scripts(self):
        files = self.expected_files()
        tabbed = self.build(self.payload, path(self.dir, "tabbed.exe"),
                            "--version-info", "ProductName=Quern\tholt\\2",
                            "--version-info", "FileVersion=2.5.0.1")
        setup = path(self.dir, "tabbed.exe")
        for options, source in (([], "recorded"), (["--digests"], "computed")):
            code, out, err = run("-l", "--tsv", *options, setup)
            self.assertEqual((code, err), (0, []))
            rows = [line.split("\t") for line in out.splitlines()]
            expected = [["setup", setup, str(len(tabbed))]]
            expected += [["row", str(n), resource, name, str(len(files[name])),
                          hashlib.sha256(files[name]).hexdigest(), source]
                         for n, (name, resource) in enumerate(PAYLOAD, 1)]
            expected += [["expands", "6", "Brannock.exe", str(len(files["Brannock.exe"])),
                          hashlib.sha256(files["Brannock.exe"]).hexdigest(), source]]
            versions = [r for r in rows if r[0] == "version"]
            self.assertIn(["version", "ProductName", "Quern\\tholt\\\\2"], versions)
            self.assertIn(["version", "FileVersion", "2.5.0.1"], versions)
            self.assertEqual([r for r in rows if r[0] != "version"], expected + [
                ["icon", "none" if not os.environ.get("MKSETUP_STUB") else rows[-3][1]],
                ["signature", "none"], ["record", "yes"]], options)
        self.assertEqual(run("-t", "--tsv", setup)[0], 2)

    # --- progress on a terminal only ---
    def run_on_terminal(self, *args):
        """mksetup with stderr on a pseudo-terminal and stdout on a pipe: (code, stdout, what
        the terminal got)."""
        return on_terminal(args)

    @unittest.skipIf("wine" in os.environ["MKSETUP"], "Wine's console is not the host's terminal")
    def test_progress_on_a_terminal(self):
        target = path(self.dir, "progress")
        output = path(self.dir, "again.exe")
        for label, args, shown in (
                ("-t", ["-t", self.setup_exe], "% of 75 KiB: checking row 6 (TEST6, Brannock.ex_)"),
                ("-l --digests", ["-l", "--digests", self.setup_exe], "checking row 7 (TEST7"),
                ("-e", ["-e", "-d", target, self.setup_exe], "writing Brannock.exe"),
                ("build", ["--stub", self.stub, self.payload, output], "writing Brannock.lst")):
            with self.subTest(label):
                shutil.rmtree(target, ignore_errors=True)
                code, out, terminal = self.run_on_terminal(*args)
                self.assertEqual(code, 0, terminal)
                self.assertIn(shown, terminal)
                self.assertNotIn("\r", out)  # stdout stays for scripts
                # The line is rewritten in place and cleared at the end.
                self.assertTrue(terminal.startswith("\rmksetup: "), terminal)
                self.assertTrue(terminal.endswith("\r"), terminal)
                # -q: nothing on the terminal.
                shutil.rmtree(target, ignore_errors=True)
                code, out, terminal = self.run_on_terminal("-q", *args)
                self.assertEqual((code, terminal), (0, ""))
        # -e names each file on stdout as it is written, between the progress lines.
        shutil.rmtree(target, ignore_errors=True)
        code, out, terminal = self.run_on_terminal("-e", "-d", target, self.setup_exe)
        self.assertEqual(out.splitlines(), [os.path.join(target, n) for n, _ in PAYLOAD] +
                         [os.path.join(target, "Brannock.exe")])
        # A problem's line comes on a cleared terminal line.
        damaged = bytearray(self.data)
        damaged[len(damaged) // 2] ^= 0x01
        bad = write(path(self.dir, "progress_damaged.exe"), bytes(damaged))
        code, out, terminal = self.run_on_terminal("-t", bad)
        self.assertEqual(code, 1)
        self.assertRegex(terminal, "\r +\rmksetup: " + re.escape(bad) + ": ")

    def test_round_trip(self):
        self.check_round_trip(self.setup_exe, signed=False)

    def test_signed_round_trip(self):
        signed = path(self.dir, "signed.exe")
        sign(self.setup_exe, signed)
        self.check_round_trip(signed, signed=True)

    def test_sample_setup(self):
        # The project's BrannockSetup.exe (a win32 build's): it checks out, and gives back the
        # payload and the second stage lzhexpand makes of it.
        sample = os.environ.get("MKSETUP_SAMPLE")
        payload = os.environ.get("MKSETUP_SAMPLE_PAYLOAD", "")
        if not sample or not os.path.exists(os.path.join(payload, "Brannock.ex_")):
            self.skipTest("no sample setup with a compressed second stage in this build")
        self.assertEqual(run("-t", "-s", sample), (0, "", []))
        target = path(self.dir, "sample")
        self.assertEqual(run("-e", "-s", "-d", target, sample), (0, "", []))
        expanded = path(self.dir, "Brannock.exe")
        subprocess.run([LZHEXPAND, os.path.join(payload, "Brannock.ex_"), expanded], check=True)
        expected = {name: read(os.path.join(payload, name)) for name, _ in PAYLOAD}
        expected["Brannock.exe"] = read(expanded)
        self.assertEqual(tree(target), expected)

    def test_damaged_rows_are_named(self):
        pe = pefile.PE(data=self.data)
        damaged = bytearray(self.data)
        offsets = {key[1]: pe.get_offset_from_rva(entry.data.struct.OffsetToData)
                   for key, entry in resource_entries(pe) if key[0] == "FILE"}
        damaged[offsets["TEST6"]] ^= 0xFF  # the "!HZL" header: the second stage cannot expand
        damaged[offsets["TEST3"] + 100] ^= 0x01  # only the integrity record can tell
        bad = write(path(self.dir, "damaged.exe"), bytes(damaged))
        code, out, err = run("-t", bad)
        self.assertEqual(code, 1)
        # In row order; a row that differs from the record is named for that before what the
        # decoder found in it.
        self.assertEqual(err, [f"mksetup: {bad}: {line}" for line in (
            "row 3 (TEST3, Quernholt.Zeph_): SHA-256 differs from the integrity record",
            "row 6 (TEST6, Brannock.ex_): SHA-256 differs from the integrity record",
            "row 6 (TEST6, Brannock.ex_): not a compressed file (no \"!HZL\" header)")])
        # A byte flipped inside the compressed stream: the digest first, then the decoder.
        flipped = bytearray(self.data)
        flipped[offsets["TEST6"] + 200] ^= 0x5A
        bad2 = write(path(self.dir, "flipped.exe"), bytes(flipped))
        code, out, err = run("-t", bad2)
        self.assertEqual(code, 1)
        self.assertEqual(err[0], f"mksetup: {bad2}: row 6 (TEST6, Brannock.ex_): SHA-256 differs "
                                 "from the integrity record", err)
        self.assertGreaterEqual(len(err), 2, err)
        # extract writes nothing from it.
        target = path(self.dir, "from damaged")
        code, _, err = run("-e", "-d", target, bad)
        self.assertEqual(code, 1)
        self.assertFalse(os.path.exists(target))

    @unittest.skipIf(os.environ.get("MKSETUP_STUB"), "needs the fixture's stub")
    def test_integrity_record(self):
        # A setup carrying the record of what it holds (put in through the stub, or by mksetup
        # itself: the same bytes either way) checks out; each kind of damage is named.
        files = self.expected_files()
        entries = [files[name] for name, _ in PAYLOAD] + [files["Brannock.exe"]]
        record = b"BRIR" + bytes([1, 7, 0, 0]) + b"".join(
            struct.pack("<I", len(data)) + hashlib.sha256(data).digest() for data in entries)
        resources = dict(pe_fixture.STUB_RESOURCES)
        resources[(10, "INTEGRITY", 0)] = record
        stub = write(path(self.dir, "record", "stub.exe"), pe_fixture.build_stub(resources))
        good = self.build(self.payload, path(self.dir, "record", "setup.exe"), stub=stub)
        self.assertTrue(has_record(good))
        code, out, err = run("-t", path(self.dir, "record", "setup.exe"))
        self.assertEqual((code, err), (0, []))
        self.assertIn("match the integrity record", out)

        pe = pefile.PE(data=good)
        where = {key[1]: pe.get_offset_from_rva(entry.data.struct.OffsetToData)
                 for key, entry in resource_entries(pe)}
        cases = [  # label, (offset, xor), expected line
            ("row 3 changed", (where["TEST3"] + 7, 0x10),
             "row 3 (TEST3, Quernholt.Zeph_): SHA-256 differs from the integrity record"),
            ("row 5's recorded size", (where["INTEGRITY"] + 8 + 4 * 36, 0x01),
             "integrity record: damaged: its entry for row 5 (TEST5, Orbisk.txt) differs from "
             "what the setup holds, and the setup's PE checksum shows that the record changed, "
             "not the row"),
            ("Brannock.exe's recorded digest", (where["INTEGRITY"] + 8 + 7 * 36 + 9, 0x80),
             "integrity record: damaged: its entry for Brannock.exe (expanded from row 6) "
             "differs from what the setup holds, and the setup's PE checksum shows that the "
             "record changed, not the row"),
            ("the record's magic", (where["INTEGRITY"], 0x20),
             "integrity record: no \"BRIR\" header"),
            ("the record's version", (where["INTEGRITY"] + 4, 0x03),
             "integrity record: version 2, this mksetup knows version 1"),
            ("version 0", (where["INTEGRITY"] + 4, 0x01),
             "integrity record: version 0, this mksetup knows version 1"),
            ("the record's row count", (where["INTEGRITY"] + 5, 0x01),
             "integrity record: damaged header"),
            ("the record's padding", (where["INTEGRITY"] + 7, 0x01),
             "integrity record: damaged header"),
        ]
        # The record's resource cut to 260..295 bytes (its data entry's size): all of the rows'
        # entries are there, the second stage's is not (whole or in part).
        size_field = next(entry.data.struct.get_file_offset() + 4
                          for key, entry in resource_entries(pe) if key[1] == "INTEGRITY")
        for size in (260, 295):
            cases.append((f"a record of {size} bytes", (size_field, 296 ^ size),
                          f"integrity record: {size} bytes, not 296"))
        for label, (offset, xor), line in cases:
            with self.subTest(label):
                damaged = bytearray(good)
                damaged[offset] ^= xor
                bad = write(path(self.dir, "record", label.replace(" ", "_") + ".exe"),
                            bytes(damaged))
                code, _, err = run("-t", bad)
                self.assertEqual(code, 1, label)
                self.assertEqual(err, [f"mksetup: {bad}: {line}"], label)
                if line.startswith("integrity record:") and "damaged:" not in line:
                    # --list shows a record it cannot read as --test does.
                    code, out, err = run("-l", bad)
                    self.assertEqual((code, err), (1, [f"mksetup: {bad}: {line}"]), label)
                    self.assertIn("integrity record: cannot be read", out.splitlines())

    def test_record_damage_is_told_from_a_row(self):
        # A byte changed in the record's entry for a row and one changed in the row itself both
        # leave the row and the record apart: the PE checksum tells which of them changed, and
        # -t and -l --digests name that one. --tsv shows the row that differs from the record.
        pe = pefile.PE(data=self.data)
        where = {key[1]: pe.get_offset_from_rva(entry.data.struct.OffsetToData)
                 for key, entry in resource_entries(pe)}
        record_line = ("integrity record: damaged: its {} for {} {} from what the setup holds, "
                       "and the setup's PE checksum shows that the record changed, not the {}")
        cases = [  # label, changes (offset, xor), the line, the rows --tsv shows as differing
            ("row 3's recorded digest", [(where["INTEGRITY"] + 8 + 2 * 36 + 4 + 17, 0x01)],
             record_line.format("entry", "row 3 (TEST3, Quernholt.Zeph_)", "differs", "row"),
             ["3"]),
            ("two entries", [(where["INTEGRITY"] + 8 + 0 * 36 + 4, 0x01),
                             (where["INTEGRITY"] + 8 + 6 * 36 + 30, 0x40)],
             record_line.format("entries", "row 1 (TEST1, Quernholt.ex_), "
                                "row 7 (TEST7, Brannock.lst)", "differ", "rows"), ["1", "7"]),
            ("a byte of row 3", [(where["TEST3"] + 17, 0x01)],
             "row 3 (TEST3, Quernholt.Zeph_): SHA-256 differs from the integrity record", ["3"]),
        ]
        for label, changes, line, differing in cases:
            with self.subTest(label):
                damaged = bytearray(self.data)
                for offset, xor in changes:
                    damaged[offset] ^= xor
                bad = write(path(self.dir, label.replace(" ", "_").replace("'", "") + ".exe"),
                            bytes(damaged))
                self.assertEqual(run("-t", bad), (1, "", [f"mksetup: {bad}: {line}"]))
                code, out, err = run("-l", "--tsv", "--digests", bad)
                self.assertEqual((code, err), (1, [f"mksetup: {bad}: {line}"]))
                states = {r[1]: r[6] for r in (x.split("\t") for x in out.splitlines())
                          if r[0] == "row"}
                self.assertEqual(states, {str(n): "differs" if str(n) in differing
                                          else "computed" for n in range(1, 8)})

    # --- -t covers the program part through the PE checksum ---
    def test_program_part_is_checked(self):
        # A byte changed outside the rows (the code, the manifest, the version texts, the
        # checksum itself) fails -t, named as the program part; -l without --digests reads no
        # such bytes, and -e writes nothing.
        pe = pefile.PE(data=self.data)
        text = next(s for s in pe.sections if s.Name.startswith(b".text"))
        where = {key[0]: pe.get_offset_from_rva(entry.data.struct.OffsetToData)
                 for key, entry in resource_entries(pe) if key[0] in (16, 24)}
        checksum = pe.OPTIONAL_HEADER.get_file_offset() + 64
        for label, offset in (("code", text.PointerToRawData + 1), ("manifest", where[24] + 3),
                              ("version texts", where[16] + 60), ("checksum", checksum + 1)):
            with self.subTest(label):
                damaged = bytearray(self.data)
                damaged[offset] ^= 0x04
                bad = write(path(self.dir, f"program_{label.replace(' ', '_')}.exe"),
                            bytes(damaged))
                code, out, err = run("-t", bad)
                self.assertEqual((code, out, len(err)), (1, "", 1), err)
                self.assertIn(f"mksetup: {bad}: the program part of the setup is damaged", err[0])
                self.assertIn("its PE checksum is 0x", err[0])
                self.assertEqual(run("-l", "--digests", bad)[0], 1)
                target = path(self.dir, "from " + label)
                self.assertEqual(run("-e", "-d", target, bad)[0], 1)
                self.assertFalse(os.path.exists(target))
        # The byte right before each row (the end of what lies between the rows, or the last
        # byte of the row before): -t fails.
        for key, entry in resource_entries(pe):
            if key[0] != "FILE":
                continue
            with self.subTest(f"the byte before {key[1]}"):
                damaged = bytearray(self.data)
                damaged[pe.get_offset_from_rva(entry.data.struct.OffsetToData) - 1] ^= 0x04
                bad = write(path(self.dir, f"before_{key[1]}.exe"), bytes(damaged))
                code, out, err = run("-t", bad)
                self.assertEqual((code, out), (1, ""), err)
                self.assertEqual(len(err), 1, err)
        # Headers without a checksum: -t cannot vouch for the program part.
        zero = write(path(self.dir, "no_checksum.exe"), patched(self.data, checksum, "<I", 0))
        self.assertEqual(run("-t", zero), (1, "", [
            f"mksetup: {zero}: no PE checksum: the program part of the setup (all but its rows) "
            "cannot be checked"]))

    def test_damaged_setups(self):
        # A setup cut short or with bytes appended is a damaged one of ours, not "not a setup".
        signed = path(self.dir, "signed.exe")
        sign(self.setup_exe, signed)
        signed_data = read(signed)
        cases = [
            ("cut short", self.data[:len(self.data) - 5000],
             f"damaged Brannock setup: truncated (the file has {len(self.data) - 5000} bytes, "
             f"its headers describe {len(self.data)})"),
            ("11 bytes appended", self.data + b"\0" * 11,
             f"damaged Brannock setup: 11 bytes appended after its end (its headers describe "
             f"{len(self.data)} bytes)"),
            ("signed, cut short", signed_data[:len(signed_data) - 100],
             f"damaged Brannock setup: truncated (the file has {len(signed_data) - 100} bytes, "
             f"its headers describe {len(signed_data)})"),
            ("signed, 11 bytes appended", signed_data + b"x" * 11,
             f"damaged Brannock setup: 11 bytes appended after its end (its headers describe "
             f"{len(signed_data)} bytes)"),
        ]
        # --- cut inside its headers, or before its resources: truncated, not "not a setup" ---
        pe = pefile.PE(data=self.data)
        optional = pe.OPTIONAL_HEADER.get_file_offset()
        first = min(s.PointerToRawData for s in pe.sections if s.SizeOfRawData)
        cases += [
            ("cut in its optional header", self.data[:optional + 40],
             f"truncated: the file ends inside its program headers, after {optional + 40} bytes "
             "(truncated optional header); fetch or copy it again"),
            ("cut before its resources", self.data[:first + 10],
             f"truncated (the file has {first + 10} bytes, its headers describe {len(self.data)})"),
        ]
        for label, data, line in cases:
            with self.subTest(label):
                bad = write(path(self.dir, label.replace(" ", "_") + ".exe"), data)
                for verb in ("-l", "-t"):
                    self.assertEqual(run(verb, bad), (1, "", [f"mksetup: {bad}: {line}"]), verb)

    @unittest.skipIf(os.environ.get("MKSETUP_STUB"), "needs the fixture's stub")
    def test_setups_made_otherwise(self):
        # Setups made from a resource script, not by mksetup: rows as the resources say.
        files = self.expected_files()
        rows = {("FILE", resource, 0): files[name] for name, resource in PAYLOAD}
        entries = [files[name] for name, _ in PAYLOAD] + [files["Brannock.exe"]]
        record = b"BRIR" + bytes([1, 7, 0, 0]) + b"".join(
            struct.pack("<I", len(data)) + hashlib.sha256(data).digest() for data in entries)
        # Without a record: --test cannot vouch for it and fails; --list shows it as it is;
        # --extract writes the files with a warning.
        plain = write(path(self.dir, "plain.exe"),
                      pe_fixture.build_stub({**pe_fixture.STUB_RESOURCES, **rows}))
        code, out, err = run("-t", plain)
        self.assertEqual((code, out, err),
                         (1, "", [f"mksetup: {plain}: no integrity record: its rows cannot be "
                                  "checked"]))
        code, out, err = run("-l", plain)
        self.assertEqual((code, err), (0, []))
        self.assertIn("integrity record: none", out.splitlines())
        target = path(self.dir, "plain")
        code, out, err = run("-e", "-s", "-d", target, plain)
        self.assertEqual((code, err), (0, [f"mksetup: {plain}: warning: no integrity record: its "
                                           "rows cannot be checked; written as they are"]))
        self.assertEqual(tree(target), files)
        # A row or the record in two languages: which one Windows takes cannot be told.
        record_entry = {(10, "INTEGRITY", 0): record}
        for label, extra, line in (
                ("row 6 twice", {("FILE", "TEST6", 0x407): files["Vormaplex.ex_"]},
                 "row 6 (TEST6, Brannock.ex_) is there in 2 languages (0x0000, 0x0407)"),
                ("the record twice", {(10, "INTEGRITY", 0x409): record},
                 "the integrity record is there in 2 languages (0x0000, 0x0409)")):
            with self.subTest(label):
                bad = write(path(self.dir, label.replace(" ", "_") + ".exe"), pe_fixture.build_stub(
                    {**pe_fixture.STUB_RESOURCES, **rows, **record_entry, **extra}))
                for args in (["-l"], ["-t"], ["-e", "-d", path(self.dir, "x")]):
                    self.assertEqual(run(*args, bad), (1, "", [
                        f"mksetup: {bad}: damaged Brannock setup: {line}; which one Windows "
                        "would use cannot be told"]), args)
                self.assertFalse(os.path.exists(path(self.dir, "x")))

    def test_not_a_setup(self):
        text = write(path(self.dir, "notes.exe"), b"not a program\n" * 10)
        for args, fragment in ((["-l", self.stub], "not a Brannock setup: it carries no payload"),
                               (["-t", text], "not a Brannock setup"),
                               (["-e", "-d", path(self.dir, "x"), text], "not a Brannock setup"),
                               (["-t", path(self.dir, "missing.exe")], "no such file")):
            code, out, err = run(*args)
            self.assertEqual(code, 3 if "missing.exe" in args[-1] else 1, args)
            self.assertEqual(len(err), 1, (args, err))
            self.assertIn(fragment, err[0])
        self.assertFalse(os.path.exists(path(self.dir, "x")))
        for args in (["-l", "-t", self.setup_exe], ["-l"], ["-d", "x", "-t", self.setup_exe],
                     ["-l", "--icon", "a.ico", self.setup_exe]):
            self.assertEqual(run(*args)[0], 2, args)


# --- Large rows, a setup that changes between passes, a link at the temporary name -----------

def random_bytes(size, seed):
    return random.Random(seed).randbytes(size)


def run_limited(args, memory):
    """mksetup with its address space limited to `memory` bytes (native builds only)."""
    def limit():
        setrlimit(RLIMIT_AS, (memory, memory))
    result = subprocess.run(MKSETUP + [str(a) for a in args], capture_output=True, timeout=600,
                            preexec_fn=limit)
    err = [line for line in result.stderr.decode("utf-8", "replace").splitlines()
           if line.startswith("mksetup")]
    return result.returncode, result.stdout.decode("utf-8", "replace"), err


class Hazards(Case):
    def test_rows_over_a_mebibyte(self):
        # Rows are built, tested and extracted in blocks of 1 MiB: rows of several blocks, not a
        # whole number of them, are recorded and read whole. Natively a row of 48 MiB is read
        # in an address space of 32 MiB: a chunk at a time, never the row at once.
        limited = not WINE and not os.environ.get("MKSETUP_SANITIZED")
        payload = os.path.join(self.dir, "payload")
        files = make_payload(payload)
        sizes = {"Quernholt.ex_": (48 << 20 if limited else 2 << 20) + 5,
                 "Quernholt.Zeph_": (1 << 20) + 12345}
        for name, size in sizes.items():
            files[name] = write(os.path.join(payload, name), random_bytes(size, len(name)))
        setup = path(self.dir, "setup.exe")
        self.build(payload, setup)
        record = pe_fixture.read_resources(pefile.PE(data=read(setup)))[(10, "INTEGRITY", 0)]
        for row, (name, _) in enumerate(PAYLOAD):
            data = read(files[name])
            self.assertEqual(struct.unpack_from("<I32s", record, 8 + 36 * row),
                             (len(data), hashlib.sha256(data).digest()), name)
        target = path(self.dir, "extracted")
        for args in (["-t", setup], ["-e", "-s", "-d", target, setup]):
            if limited:
                code, out, err = run_limited(args, 32 << 20)
            else:
                code, out, err = run(*args)
            self.assertEqual((code, err), (0, []), args)
        for name in sizes:
            self.assertEqual(read(os.path.join(target, name)), read(files[name]), name)

    @unittest.skipIf(WINE or os.environ.get("MKSETUP_STUB"), "native mksetup, the fixture's stub")
    def test_setup_changed_between_check_and_write(self):
        # -e checks the whole setup, then reads each row again to write it: a row whose bytes
        # changed in between is not put in place. The change is made while mksetup, its check
        # done, waits to write its warning (a setup without a record) into a full pipe.
        files = {name: read(f) for name, f in make_payload(path(self.dir, "payload")).items()}
        rows = {("FILE", resource, 0): files[name] for name, resource in PAYLOAD}
        setup = write(path(self.dir, "plain.exe"),
                      pe_fixture.build_stub({**pe_fixture.STUB_RESOURCES, **rows}))
        pe = pefile.PE(data=read(setup))
        row3 = next(pe.get_offset_from_rva(entry.data.struct.OffsetToData)
                    for key, entry in resource_entries(pe) if key == ("FILE", "TEST3", 0))
        target = path(self.dir, "extracted")
        reader, writer = os.pipe()
        os.set_blocking(writer, False)
        filler = 0
        try:
            while True:
                filler += os.write(writer, b"\0" * 4096)
        except BlockingIOError:
            pass
        os.set_blocking(writer, True)
        process = subprocess.Popen(MKSETUP + ["-e", "-s", "-d", target, setup],
                                   stdout=subprocess.DEVNULL, stderr=writer)
        os.close(writer)
        try:
            deadline = time.monotonic() + 300
            while True:  # until it blocks in write(2, ...)
                with open(f"/proc/{process.pid}/syscall") as f:
                    if f.read().startswith("1 0x2 "):
                        break
                self.assertIsNone(process.poll(), "mksetup ended before writing to stderr")
                self.assertLess(time.monotonic(), deadline, "mksetup never wrote to stderr")
                time.sleep(0.01)
            with open(setup, "r+b") as f:  # the same file, changed in place
                f.seek(row3 + 100)
                byte = f.read(1)[0]
                f.seek(row3 + 100)
                f.write(bytes([byte ^ 0x01]))
        finally:
            stderr = b""
            while chunk := os.read(reader, 65536):
                stderr += chunk
            os.close(reader)
            process.wait(timeout=600)
        err = [line for line in stderr[filler:].decode("utf-8", "replace").splitlines()
               if line.startswith("mksetup")]
        self.assertEqual((process.returncode, err), (1, [
            f"mksetup: {setup}: warning: no integrity record: its rows cannot be checked; "
            "written as they are",
            f"mksetup: {os.path.join(target, 'Quernholt.Zeph_')}: the setup changed while being "
            "read; nothing written"]))
        self.assertEqual(sorted(os.listdir(target)), ["Quernholt.ex_", "Vormaplex.ex_"])

    @unittest.skipUnless(WINE, "natively: Build.test_payload_goes_into_the_stub")
    def test_link_at_the_temporary_name(self):
        # mksetup.exe makes the build's temporary ".NAME.mksetup" fresh, never written through:
        # a Unix link planted there (by another process of the user's) is left alone and named,
        # and what it points to keeps its bytes (Wine shows the link as the file it points to,
        # and deleting it there deletes that file).
        payload = os.path.join(self.dir, "payload")
        make_payload(payload)
        victim = write(path(self.dir, "victim"), b"keep me")
        output = path(self.dir, "out", "setup.exe")
        link = path(self.dir, "out", ".setup.exe.mksetup")
        os.makedirs(os.path.dirname(output))
        os.symlink(victim, link)
        code, _, err = run("--stub", self.stub, payload, output)
        self.assertEqual((code, err), (1, [f"mksetup: {link}: is in the way (left by an "
                                           "interrupted run, or put there); remove it and run "
                                           "again"]))
        self.assertEqual(os.readlink(link), victim)
        self.assertFalse(os.path.exists(output))
        self.assertEqual(read(victim), b"keep me")
        # The same for -e's temporaries in its output folder: the link is neither removed nor
        # written through.
        setup = path(self.dir, "setup.exe")
        self.build(payload, setup)
        target = path(self.dir, "extracted")
        os.makedirs(target)
        link = path(target, ".Orbisk.txt.mksetup")
        os.symlink(victim, link)
        code, _, err = run("-e", "-s", "-d", target, setup)
        self.assertEqual(code, 1, err)
        self.assertTrue(any(".Orbisk.txt.mksetup: is in the way" in line for line in err), err)
        self.assertEqual(os.readlink(link), victim)
        self.assertEqual(read(victim), b"keep me")



# --- A second stage at any size: counted as stored, compressed in pieces, with progress ----------

def on_terminal(args, until=None, limit=600):
    """mksetup with stderr on a pseudo-terminal and stdout on a pipe. Returns (code, stdout, what
    the terminal got); with `until`, a test of what the terminal got so far, the process is
    ended (SIGTERM) as soon as it holds, and code is None when it did."""
    import pty
    master, slave = pty.openpty()
    process = subprocess.Popen(MKSETUP + [str(a) for a in args], stdout=subprocess.PIPE,
                               stderr=slave, stdin=subprocess.DEVNULL)
    os.close(slave)
    terminal, stopped = b"", False
    deadline = time.monotonic() + limit
    try:
        while time.monotonic() < deadline:
            try:
                chunk = os.read(master, 4096)
            except OSError:  # the terminal's other end closed
                break
            if not chunk:
                break
            terminal += chunk
            if until is not None and until(terminal.decode("utf-8", "replace")):
                process.terminate()
                stopped = True
                break
    finally:
        if process.poll() is None and not stopped:
            process.kill()
        out = process.stdout.read()
        process.stdout.close()
        code = process.wait(timeout=600)
        os.close(master)
    return (None if stopped else code), out.decode(), terminal.decode("utf-8", "replace")


def percentages(terminal, step):
    """The percentages the progress line showed for `step` ("compressing Brannock.exe")."""
    return [int(p) for p in re.findall(r"\r?mksetup: +(\d+)% of [^:]+: " + re.escape(step),
                                       terminal)]


@unittest.skipIf(WINE, "compresses MiBs of data: too slow under Wine; the build's code is shared")
class Streaming(Case):
    def test_second_stage_in_bounded_memory(self):
        # A Brannock.exe of 24 MiB that does not compress (random data): holding it and its
        # compressed form, as a build once did, needs about 48 MiB. In 32 MiB of address space
        # it is compressed into the setup, checked, and the setup is what lzhpack --best and the
        # same rows give, byte for byte. (A sanitized build, whose address space cannot be
        # limited, compresses 4 MiB.)
        sanitized = os.environ.get("MKSETUP_SANITIZED")
        program = pe_fixture.build_stub() + random_bytes((4 if sanitized else 24) << 20, 7)
        payload = os.path.join(self.dir, "payload")
        files = make_payload(payload, installer=program)
        setup = path(self.dir, "setup.exe")
        args = ["--stub", self.stub, payload, setup]
        if sanitized:
            code, out, err = run(*args)
        else:
            code, out, err = run_limited(args, 32 << 20)
        self.assertEqual((code, out, err), (0, "", []))
        data = read(setup)
        subprocess.run([LZHPACK, "--best", files["Brannock.exe"], path(self.dir, "packed")],
                       check=True)
        rows = {name: read(f) for name, f in files.items() if name != "Brannock.exe"}
        rows["Brannock.ex_"] = read(path(self.dir, "packed"))
        self.check_setup(data, read(self.stub), rows)
        # The same payload with Brannock.ex_ given: the same setup.
        given = os.path.join(self.dir, "given")
        make_payload(given)
        write(os.path.join(given, "Brannock.ex_"), rows["Brannock.ex_"])
        self.assertEqual(self.build(given, path(self.dir, "given.exe")), data)

    def test_program_counted_as_stored(self):
        # A Brannock.exe past the limit (1100 MiB, sparse) is not refused for its own size: it is
        # compressed, the progress line past 0%, until the run is ended; nothing is left behind.
        payload = os.path.join(self.dir, "large")
        make_payload(payload, installer=pe_fixture.build_stub())
        with open(os.path.join(payload, "Brannock.exe"), "r+b") as f:
            f.truncate(1100 << 20)
        out_dir = path(self.dir, "out")
        os.makedirs(out_dir)
        code, out, terminal = on_terminal(
            ["--stub", self.stub, payload, os.path.join(out_dir, "Setup.exe")],
            until=lambda t: any(p > 0 for p in percentages(t, "compressing Brannock.exe")))
        self.assertIsNone(code, terminal)
        self.assertIn("% of 1100 MiB: compressing Brannock.exe", terminal)
        self.assertEqual(os.listdir(out_dir), [])
        # Past what the format holds (2 GiB): refused at once, with both figures and what to do.
        with open(os.path.join(payload, "Brannock.exe"), "r+b") as f:
            f.truncate(1 << 31)
        code, out, err = run("--stub", self.stub, payload, os.path.join(out_dir, "Setup.exe"))
        self.assertEqual((code, out), (1, ""), err)
        self.assertEqual(err, [f"mksetup: {os.path.join(payload, 'Brannock.exe')}: too large to "
                               "compress: it has 2147483648 bytes, and the compressed format "
                               "holds at most 2147483647 bytes: make it smaller, or let it fetch "
                               "some of its data"])
        self.assertEqual(os.listdir(out_dir), [])

    def test_progress_while_compressing(self):
        # The percentage moves while Brannock.exe is compressed and checked; -v's line stands on
        # a line of its own, the progress line cleared before it; sizes under 1 MiB in KiB.
        program = pe_fixture.build_stub() + random_bytes(3 << 20, 3)
        payload = os.path.join(self.dir, "payload")
        make_payload(payload, installer=program)
        code, out, terminal = on_terminal(["-v", "--stub", self.stub, payload,
                                           path(self.dir, "setup.exe")])
        self.assertEqual((code, out), (0, ""), terminal)
        terminal = terminal.replace("\r\n", "\n")  # the terminal's own line ends
        moved = percentages(terminal, "compressing Brannock.exe")
        self.assertGreaterEqual(len(set(moved)), 3, terminal)
        self.assertEqual(moved, sorted(moved))
        self.assertRegex(terminal, r"% of \d MiB: checking Brannock.exe")
        self.assertRegex(terminal, r"% of \d+ KiB: writing (Quernholt|Vormaplex)")
        self.assertNotIn("0 MiB", terminal)
        # Every line -v writes begins a line: after a line break or a cleared progress line.
        for line in re.finditer(r"mksetup: [^\r\n]*(compressed:|bytes \(stub)", terminal):
            before = terminal[:line.start()]
            self.assertTrue(before == "" or before.endswith("\n") or
                            re.search(r"\r +\r$", before), repr(terminal[line.start() - 80:
                                                                         line.end()]))
        # The progress line cleared before the summary, the last line.
        self.assertRegex(terminal, r"\r +\rmksetup: [^\r\n]*, image \d+ bytes\n$")


# --- Signing with the author's own command ------------------------------------------------------

def make_certificate(folder):
    """A throwaway code-signing certificate and its key, made by openssl."""
    key, cert = os.path.join(folder, "key.pem"), os.path.join(folder, "cert.pem")
    if not os.path.exists(cert):
        os.makedirs(folder, exist_ok=True)
        subprocess.run(["openssl", "req", "-x509", "-newkey", "rsa:2048", "-nodes", "-days", "2",
                        "-subj", "/CN=Brannock test signer", "-keyout", key, "-out", cert,
                        "-addext", "extendedKeyUsage=codeSigning"], check=True,
                       capture_output=True)
    return cert, key


def verified(program, cert):
    result = subprocess.run(["osslsigncode", "verify", "-CAfile", cert, "-in", program],
                            capture_output=True, text=True)
    return result.returncode == 0 and "Signature verification: ok" in result.stdout


HOST_SHELL = "the signing commands here are host shell lines (mksetup.exe runs them with cmd)"


class SignCommand(Case):
    def setUp(self):
        super().setUp()
        self.cert, self.key = make_certificate(path(self.dir, "cert"))
        self.payload = os.path.join(self.dir, "payload")
        self.program = pe_fixture.build_stub() + bytes(range(256)) * 40
        self.files = make_payload(self.payload, installer=self.program)
        self.out_dir = path(self.dir, "out")
        os.makedirs(self.out_dir)
        self.output = os.path.join(self.out_dir, "Setup.exe")

    def osslsigncode(self, log):
        # Signs in place, as the option asks; logs each file it was given.
        return (f"echo %1 >> {shlex.quote(log)} && osslsigncode sign -certs {self.cert} "
                f"-key {self.key} -n Quernholt -in %1 -out %1.signed && mv %1.signed %1")

    @unittest.skipIf(WINE, HOST_SHELL)
    def test_signs_the_second_stage_and_the_setup(self):
        log = path(self.dir, "signed.log")
        code, out, err = run("--sign", self.osslsigncode(log), "--stub", self.stub,
                             self.payload, self.output)
        self.assertEqual(code, 0, err)
        self.assertEqual(err, [])
        self.assertEqual(os.listdir(self.out_dir), ["Setup.exe"])
        self.assertTrue(verified(self.output, self.cert))
        self.assertEqual(run("-t", "-s", self.output), (0, "", []))
        self.assertEqual(os.stat(self.output).st_mode & 0o111, 0o111)
        # The second stage inside is the program signed, the author's file as it was.
        target = path(self.dir, "extracted")
        self.assertEqual(run("-e", "-s", "-d", target, self.output, "Brannock.exe")[0], 0)
        self.assertTrue(verified(os.path.join(target, "Brannock.exe"), self.cert))
        self.assertEqual(read(self.files["Brannock.exe"]), self.program)
        # The command saw a copy beside OUTPUT, named .exe, then the setup's temporary file.
        given = read(log).decode().split()
        self.assertEqual([os.path.dirname(g) for g in given], [self.out_dir] * 2)
        self.assertTrue(given[0].endswith(".exe"), given)
        # With Brannock.ex_ in the payload, only the setup is signed.
        os.remove(log)
        make_payload(self.payload)
        os.remove(self.files["Brannock.exe"])
        code, out, err = run("--sign", self.osslsigncode(log), "--stub", self.stub,
                             self.payload, self.output)
        self.assertEqual((code, err), (0, []))
        self.assertEqual(len(read(log).decode().split()), 1)
        self.assertTrue(verified(self.output, self.cert))

    @unittest.skipIf(WINE, HOST_SHELL)
    def test_names_reach_the_command_whole(self):
        # A folder name full of the shell's syntax reaches the command as one word, as it is;
        # "%%" is a "%".
        folder = path(self.dir, "it's a \"dir\" $HOME `x` %1 & ;")
        os.makedirs(folder)
        log = path(self.dir, "names.log")
        command = (f"printf '%%s|\\n' %1 >> {shlex.quote(log)} && " +
                   self.osslsigncode(path(self.dir, "other.log")).split("&& ", 1)[1])
        output = os.path.join(folder, "Setup.exe")
        code, out, err = run("--sign", command, "--stub", self.stub, self.payload, output)
        self.assertEqual((code, err), (0, []))
        self.assertEqual(read(log).decode().splitlines(),
                         [os.path.join(folder, ".Setup.exe.Brannock.exe|"),
                          os.path.join(folder, ".Setup.exe.mksetup|")])
        self.assertTrue(verified(output, self.cert))
        self.assertEqual(sorted(os.listdir(folder)), ["Setup.exe"])

    @unittest.skipIf(WINE, HOST_SHELL)
    def test_failures_leave_nothing(self):
        # Each failure: its exit code and line, OUTPUT as it was, no temporary file left.
        write(self.output, b"older setup")
        for label, command, code, fragment in (
                ("fails on the program", "false %1", 3,
                 "signing Brannock.exe failed: the command exited with 1; nothing was written"),
                ("fails on the setup", 'case %1 in *.exe) ;; *) exit 5;; esac', 3,
                 "signing Setup.exe failed: the command exited with 5"),
                ("not found", "no-such-signing-tool %1", 3,
                 "signing Brannock.exe failed: the command could not be started (exit 127)"),
                ("signs nothing", "true %1", 1,
                 "the signing command left it without a signature; nothing was written"),
                ("damages the setup", 'case %1 in *.exe) ;; *) printf x >> %1;; esac', 1,
                 "the signed setup does not check out (above)"),
                ("no %1", "signtool sign /a", 2,
                 "the command must name the file it signs as %1")):
            with self.subTest(label):
                result, out, err = run("--sign", command, "--stub", self.stub, self.payload,
                                       self.output)
                self.assertEqual(result, code, err)
                self.assertIn(fragment, err[-1] if code != 2 else err[0])
                self.assertEqual(os.listdir(self.out_dir), ["Setup.exe"])
                self.assertEqual(read(self.output), b"older setup")
        # Only with a build.
        self.assertEqual(run("-t", "--sign", "x %1", self.output)[0], 2)

    @unittest.skipUnless(WINE, "mksetup.exe's signing command through cmd.exe")
    def test_command_through_cmd(self):
        # mksetup.exe hands the file to cmd.exe (the temporary files closed and kept for it):
        # a failing command exits 3, one that signs nothing 1; nothing is left either way.
        write(self.output, b"older setup")
        for command, code, fragment in (
                ("cmd /c exit 3 %1", 3, "signing Brannock.exe failed: the command exited with 3"),
                ("cmd /c rem %1", 1, "the signing command left it without a signature")):
            with self.subTest(command):
                result, out, err = run("--sign", command, "--stub", self.stub, self.payload,
                                       self.output)
                self.assertEqual(result, code, err)
                self.assertIn(fragment, err[-1])
                self.assertEqual(os.listdir(self.out_dir), ["Setup.exe"])
                self.assertEqual(read(self.output), b"older setup")


if __name__ == "__main__":
    shutil.rmtree(WORK, ignore_errors=True)
    os.makedirs(WORK)
    unittest.main()
