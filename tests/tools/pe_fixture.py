"""Small PE32 GUI programs for the tests of mksetup, written from scratch here (not by mksetup's
own code), and the independent checks of what mksetup writes, made with pefile.

A fixture program has a .text section (one `ret`), a .rsrc section with a resource tree of its
own (named and numbered types and names, mixed letter case, several languages: what a stub may
carry) and a .reloc section after it, as the linker lays out the real stub.
"""

import struct

import pefile

FILE_ALIGN = 0x200
SECTION_ALIGN = 0x1000


def align(value, to):
    return (value + to - 1) // to * to


def _key_order(key):
    # Named entries first, ordered without regard to ASCII case; numbered ones after, ascending.
    if isinstance(key, str):
        return (0, key.upper(), key)
    return (1, key, "")


def resource_tree(resources, base_rva):
    """The bytes of a resource section holding {(type, name, language): data} at base_rva."""
    tree = {}
    for (rtype, name, lang), data in resources.items():
        tree.setdefault(rtype, {}).setdefault(name, {})[lang] = data
    # Directories breadth first, then data entries, then strings, then data.
    types = sorted(tree, key=_key_order)
    offset = 16 + 8 * len(types)
    type_dir = {}
    for t in types:
        type_dir[t] = offset
        offset += 16 + 8 * len(tree[t])
    name_dir = {}
    for t in types:
        for n in sorted(tree[t], key=_key_order):
            name_dir[(t, n)] = offset
            offset += 16 + 8 * len(tree[t][n])
    leaves = [(t, n, l) for t in types for n in sorted(tree[t], key=_key_order)
              for l in sorted(tree[t][n])]
    entry_at = {}
    for leaf in leaves:
        entry_at[leaf] = offset
        offset += 16
    strings = {}
    for t in types:
        for key in [t] + list(tree[t]):
            if isinstance(key, str) and key not in strings:
                strings[key] = offset
                offset += 2 + 2 * len(key)
    offset = align(offset, 8)
    data_at = {}
    for leaf in leaves:
        data_at[leaf] = offset
        offset = align(offset + len(resources[leaf]), 8)
    out = bytearray(offset)

    def key_word(key):
        return 0x80000000 | strings[key] if isinstance(key, str) else key

    def directory(at, keys, targets):
        named = sum(isinstance(k, str) for k in keys)
        struct.pack_into("<IIHHHH", out, at, 0, 0, 0, 0, named, len(keys) - named)
        for i, (k, target) in enumerate(zip(keys, targets)):
            struct.pack_into("<II", out, at + 16 + 8 * i, key_word(k), target)

    directory(0, types, [0x80000000 | type_dir[t] for t in types])
    for t in types:
        names = sorted(tree[t], key=_key_order)
        directory(type_dir[t], names, [0x80000000 | name_dir[(t, n)] for n in names])
        for n in names:
            langs = sorted(tree[t][n])
            directory(name_dir[(t, n)], langs, [entry_at[(t, n, l)] for l in langs])
    for leaf in leaves:
        struct.pack_into("<IIII", out, entry_at[leaf], base_rva + data_at[leaf],
                         len(resources[leaf]), 1252 if leaf[2] else 0, 0)
        out[data_at[leaf]:data_at[leaf] + len(resources[leaf])] = resources[leaf]
    for key, at in strings.items():
        struct.pack_into("<H", out, at, len(key))
        out[at + 2:at + 2 + 2 * len(key)] = key.encode("utf-16-le")
    return bytes(out)


STUB_RESOURCES = {
    (24, 1, 0): b'<?xml version="1.0"?><assembly manifestVersion="1.0"/>',
    (6, 3841, 0): bytes(range(7, 60)),
    (6, 3842, 0): bytes(range(100, 131)),
    ("zeta", "Alpha", 0): b"named type, mixed-case name",
    # Ordered without regard to case, "Gamma" comes after "beta"; by ASCII code, before it.
    ("zeta", "Gamma", 0): b"sorts by case or not",
    ("zeta", "beta", 0): b"odd length!",
    ("zeta", "beta", 1031): b"german",
    ("zeta", "beta", 1033): b"english text",
    ("Mu", 7, 0): b"\x00" * 9,
    (10, "ZZ", 0): b"",
}


def build_stub(resources=None, subsystem=2, reloc_after=True):
    """A PE32 program whose resource section holds `resources` (default: STUB_RESOURCES)."""
    resources = STUB_RESOURCES if resources is None else resources
    sections = []  # (name, rva, data, characteristics)
    text_rva = SECTION_ALIGN
    sections.append((b".text", text_rva, b"\xc3" + b"\x90" * 15, 0x60000020))
    rsrc_rva = text_rva + SECTION_ALIGN
    rsrc = resource_tree(resources, rsrc_rva)
    sections.append((b".rsrc", rsrc_rva, rsrc, 0x40000040))
    reloc_rva = rsrc_rva + align(len(rsrc), SECTION_ALIGN)
    # One relocation block for the .text page: two HIGHLOW entries.
    reloc = struct.pack("<IIHH", text_rva, 12, 0x3000 | 4, 0x3000 | 8)
    if reloc_after:
        sections.append((b".reloc", reloc_rva, reloc, 0x42000040))
    headers = 64 + 4 + 20 + 224 + 40 * len(sections)
    size_of_headers = align(headers, FILE_ALIGN)
    raw = size_of_headers
    table = b""
    body = b""
    initialized = 0
    for name, rva, data, flags in sections:
        raw_size = align(len(data), FILE_ALIGN)
        table += struct.pack("<8sIIIIIIHHI", name, len(data), rva, raw_size, raw, 0, 0, 0, 0, flags)
        body += data + b"\0" * (raw_size - len(data))
        raw += raw_size
        if flags & 0x40:
            initialized += raw_size
    last_rva = sections[-1][1]
    size_of_image = align(last_rva + len(sections[-1][2]), SECTION_ALIGN)
    dirs = [(0, 0)] * 16
    dirs[2] = (rsrc_rva, len(rsrc))
    if reloc_after:
        dirs[5] = (reloc_rva, len(reloc))
    optional = struct.pack(
        "<HBBIIIIIIIIIHHHHHHIIIIHHIIIIII", 0x10B, 2, 40, FILE_ALIGN, initialized, 0, text_rva,
        text_rva, rsrc_rva, 0x400000, SECTION_ALIGN, FILE_ALIGN, 4, 0, 1, 0, 4, 0, 0,
        size_of_image, size_of_headers, 0, subsystem, 0x140, 0x200000, 0x1000, 0x100000, 0x1000, 0,
        16)
    optional += b"".join(struct.pack("<II", *d) for d in dirs)
    coff = struct.pack("<HHIIIHH", 0x14C, len(sections), 0, 0, 0, 224, 0x0102)
    dos = b"MZ" + b"\0" * 58 + struct.pack("<I", 64)
    head = dos + b"PE\0\0" + coff + optional + table
    image = bytearray(head + b"\0" * (size_of_headers - len(head)) + body)
    pe = pefile.PE(data=bytes(image))
    struct.pack_into("<I", image, 64 + 4 + 20 + 64, pe.generate_checksum())
    return bytes(image)


# --- the independent checks ----------------------------------------------------------------------


def read_resources(pe):
    """{(type, name, language): bytes} of a parsed program; names as str, numbers as int."""
    out = {}
    if not hasattr(pe, "DIRECTORY_ENTRY_RESOURCE"):
        return out
    for t in pe.DIRECTORY_ENTRY_RESOURCE.entries:
        for n in t.directory.entries:
            for l in n.directory.entries:
                key = (str(t.name) if t.name is not None else t.id,
                       str(n.name) if n.name is not None else n.id, l.id)
                out[key] = pe.get_data(l.data.struct.OffsetToData, l.data.struct.Size)
    return out


def tree_problems(pe):
    """What is wrong with the resource tree's order and alignment (empty: nothing)."""
    problems = []

    def check(directory, where):
        keys = [str(e.name) if e.name is not None else e.id for e in directory.entries]
        if keys != sorted(keys, key=_key_order):
            problems.append(f"{where}: entries out of order: {keys}")
        named = sum(e.name is not None for e in directory.entries)
        if directory.struct.NumberOfNamedEntries != named:
            problems.append(f"{where}: named count {directory.struct.NumberOfNamedEntries}")
        for e in directory.entries:
            if hasattr(e, "directory"):
                check(e.directory, f"{where}/{keys[directory.entries.index(e)]}")
            elif e.data.struct.OffsetToData % 8:
                problems.append(f"{where}: data at {e.data.struct.OffsetToData:#x} not 8-aligned")

    check(pe.DIRECTORY_ENTRY_RESOURCE, "")
    return problems


def header_problems(pe, size, stub):
    """What is inconsistent in the headers of a parsed program of `size` bytes made from the
    parsed `stub`."""
    problems = []
    opt = pe.OPTIONAL_HEADER
    if opt.CheckSum != pe.generate_checksum():
        problems.append(f"checksum {opt.CheckSum:#x}, computed {pe.generate_checksum():#x}")
    sections = pe.sections
    end = align(sections[-1].VirtualAddress + max(sections[-1].Misc_VirtualSize,
                                                  sections[-1].SizeOfRawData), opt.SectionAlignment)
    if opt.SizeOfImage != end:
        problems.append(f"SizeOfImage {opt.SizeOfImage:#x}, sections end at {end:#x}")
    # Linkers differ in what they count (GNU ld counts .text too): the sum may change only by the
    # change of the initialized-data sections' sizes.
    def initialized(sections):
        return sum(s.SizeOfRawData for s in sections if s.Characteristics & 0x40)
    expected = stub.OPTIONAL_HEADER.SizeOfInitializedData + initialized(sections) - initialized(
        stub.sections)
    if opt.SizeOfInitializedData != expected:
        problems.append(f"SizeOfInitializedData {opt.SizeOfInitializedData}, expected {expected}")
    raw = opt.SizeOfHeaders
    previous_end = 0
    for s in sections:
        if s.VirtualAddress < previous_end:
            problems.append(f"{s.Name}: overlaps the section before it")
        previous_end = s.VirtualAddress + align(max(s.Misc_VirtualSize, s.SizeOfRawData),
                                                opt.SectionAlignment)
        if s.SizeOfRawData:
            if s.PointerToRawData != raw or s.SizeOfRawData % opt.FileAlignment:
                problems.append(f"{s.Name}: raw data at {s.PointerToRawData:#x}, expected {raw:#x}")
            raw = s.PointerToRawData + s.SizeOfRawData
    if raw != size:
        problems.append(f"sections end at {raw}, the file has {size} bytes")
    rsrc = [s for s in sections if s.VirtualAddress == opt.DATA_DIRECTORY[2].VirtualAddress]
    if len(rsrc) != 1 or opt.DATA_DIRECTORY[2].Size > rsrc[0].Misc_VirtualSize:
        problems.append("the resource directory is not its section")
    reloc = opt.DATA_DIRECTORY[5]
    if reloc.Size and not any(s.VirtualAddress == reloc.VirtualAddress for s in sections):
        problems.append("the relocation directory is not a section")
    if opt.DATA_DIRECTORY[4].Size or opt.DATA_DIRECTORY[4].VirtualAddress:
        problems.append("a certificate table is left")
    # pefile's warnings, but for its guess that a file of many zero bytes may be truncated.
    problems += [f"pefile: {w}" for w in pe.get_warnings() if not w.startswith("Byte 0x00")]
    return problems


def relocations(pe):
    if not hasattr(pe, "DIRECTORY_ENTRY_BASERELOC"):
        return []
    return [(e.rva, e.type) for block in pe.DIRECTORY_ENTRY_BASERELOC for e in block.entries]
