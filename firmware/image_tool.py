#!/usr/bin/env python3
"""Checks and reports on the firmware images.

The PE headers, sections, imports and base relocations come from llvm-readobj; which object and
input section each symbol came from comes from the linker's map (/lldmap). Everything about an
image (tools, flags, objects, entry, what it must not contain) comes from the images.json the
build writes from firmware/toolchain.cmake and firmware/CMakeLists.txt.

  image_tool.py --config images.json sizes
  image_tool.py --config images.json check <image> <check>|all
  image_tool.py --config images.json warnings
  image_tool.py --config images.json reject <image> <source> compile|link|check <scratch dir>
  image_tool.py --config images.json rebuild <image> <scratch dir>
  image_tool.py --config images.json tidy
  image_tool.py --config images.json tidy-refuses <image> <source>
  image_tool.py --config images.json lines <image> <out.json>
"""

import argparse
import concurrent.futures
import hashlib
import json
import os
import re
import shutil
import subprocess
import sys

MODULES = ("board_detect_pei", "board_policy_dxe")
IMAGE_SCN_MEM_WRITE = 0x80000000
IMAGE_FILE_RELOCS_STRIPPED = 0x0001
IMAGE_DLLCHARACTERISTICS_NX_COMPAT = 0x0100
IMAGE_SUBSYSTEM_EFI_BOOT_SERVICE_DRIVER = 0xB

MACHINES = {
    "i686-unknown-windows": ("IMAGE_FILE_MACHINE_I386", 0x10B),
    "x86_64-unknown-windows": ("IMAGE_FILE_MACHINE_AMD64", 0x20B),
}


# ---- llvm-readobj output -------------------------------------------------------------------

def read_pe(readobj, path, what=("--file-headers", "--sections", "--coff-imports",
                                  "--coff-basereloc")):
    """Runs llvm-readobj on an image (or, with what=("--sections",), an object) and returns its
    headers, sections, imports and relocs."""
    out = subprocess.run([readobj] + list(what) + [path], check=True, capture_output=True,
                         text=True).stdout
    pe = {"file": {}, "optional": {}, "directories": {}, "sections": [], "imports": [],
          "relocs": []}
    stack = []  # (block name, the dict its key/value lines go to), innermost last
    for raw in out.splitlines():
        line = raw.strip()
        current = stack[-1][1] if stack else None
        if line in ("}", "]"):
            stack.pop()
            continue
        opened = re.match(r"^(\w+) (\{|\[)(?: \((0x[0-9A-Fa-f]+)\))?$", line)
        if opened:
            name, flags = opened.group(1), opened.group(3)
            block = None
            if flags is not None:
                current[name] = int(flags, 16)  # Characteristics: the value, then flag names
            elif name == "ImageFileHeader":
                block = pe["file"]
            elif name == "ImageOptionalHeader":
                block = pe["optional"]
            elif name == "DataDirectory":
                block = pe["directories"]
            elif name == "Section":
                block = {}
                pe["sections"].append(block)
            elif name in ("Import", "DelayImport"):
                block = {"kind": name}
                pe["imports"].append(block)
            elif name == "Entry" and stack and stack[-1][0] == "BaseReloc":
                block = {}
                pe["relocs"].append(block)
            stack.append((name, block))
            continue
        field = re.match(r"^(\w+): (.*)$", line)
        if field and current is not None:
            current[field.group(1)] = field.group(2)
    for section in pe["sections"]:
        section["Name"] = section["Name"].split(" ")[0]
    return pe


def number(text):
    return int(str(text).split(" ")[0], 0)


# ---- lld-link map -------------------------------------------------------------------------

def read_map(path, roots):
    """Returns the input sections of the link: (output section, object, input section, size,
    [symbols]). Object paths are made relative to the object roots they lie under."""
    pieces = []
    output = None
    with open(path) as f:
        next(f)  # column titles
        for line in f:
            row = re.match(r"^([0-9a-f]+) ([0-9a-f]+) +(\d+) (.*)$", line.rstrip("\n"))
            if not row:
                continue
            address, size, rest = int(row.group(1), 16), int(row.group(2), 16), row.group(4)
            text = rest.strip()
            indent = len(rest) - len(rest.lstrip(" "))
            if indent == 0:  # an output section
                output = text
            elif indent <= 8:  # an input section: object:(section)
                source = re.match(r"^(.*):\((.*)\)$", text)
                pieces.append({"output": output, "object": relative_object(source.group(1), roots),
                               "section": source.group(2), "size": size, "symbols": []})
            elif pieces:  # a symbol of the input section above
                pieces[-1]["symbols"].append((address, text))
    return pieces


def relative_object(path, roots):
    for root in roots:
        prefix = root.rstrip("/") + "/"
        if path.startswith(prefix):
            return path[len(prefix):]
    return path


# ---- the checks -----------------------------------------------------------------------------

def check_headers(image, pe, pieces, link):
    machine, magic = MACHINES[image["triple"]]
    problems = []
    if pe["file"].get("Machine", "").split(" ")[0] != machine:
        problems.append("machine is %s, not %s" % (pe["file"].get("Machine"), machine))
    if number(pe["optional"].get("Magic", "0")) != magic:
        problems.append("optional header magic is %s, not 0x%X (%s)" % (
            pe["optional"].get("Magic"), magic, "PE32" if magic == 0x10B else "PE32+"))
    subsystem = re.search(r"\((0x[0-9A-Fa-f]+)\)", pe["optional"].get("Subsystem", ""))
    if subsystem is None or int(subsystem.group(1), 16) != IMAGE_SUBSYSTEM_EFI_BOOT_SERVICE_DRIVER:
        problems.append("subsystem is %s, not EFI boot service driver (11)" %
                        pe["optional"].get("Subsystem"))
    entry_rva = number(pe["optional"]["AddressOfEntryPoint"])
    names = {image["entry"], "_" + image["entry"]}
    at_entry = [name for piece in pieces for address, name in piece["symbols"]
                if address == entry_rva]
    if not names.intersection(at_entry):
        problems.append("entry point 0x%X is %s, not %s" % (
            entry_rva, ", ".join(sorted(set(at_entry))) or "no symbol", image["entry"]))
    return problems


def check_imports(image, pe, pieces, link):
    problems = ["imports %s from %s" % (i.get("Symbol", "?"), i.get("Name", "?"))
                for i in pe["imports"]]
    for directory in ("ImportTableSize", "IATSize", "DelayImportDescriptorSize"):
        if number(pe["directories"].get(directory, "0")) != 0:
            problems.append("%s is %s" % (directory, pe["directories"][directory]))
    return problems


def check_relocations(image, pe, pieces, link):
    problems = []
    if pe["file"].get("Characteristics", 0) & IMAGE_FILE_RELOCS_STRIPPED:
        problems.append("relocations stripped")
    if number(pe["directories"].get("BaseRelocationTableSize", "0")) == 0:
        problems.append("no base relocation table")
    if not [r for r in pe["relocs"] if r.get("Type") != "ABSOLUTE"]:
        problems.append("the base relocation table holds no relocation")
    return problems


def describe(piece):
    names = ", ".join(name for _, name in piece["symbols"]) or "no symbol"
    return "%s(%s) %d bytes: %s" % (piece["object"], piece["section"], piece["size"], names)


def writable_bytes(section):
    if not section.get("Characteristics", 0) & IMAGE_SCN_MEM_WRITE:
        return 0
    return max(number(section["VirtualSize"]), number(section["RawDataSize"]))


def check_in_place(image, pe, pieces, link):
    """Runs in place from flash: nothing writable, the file laid out as the memory is, and no
    claim that data pages can be made non-executable (they share pages with code). The
    objects are checked too: the linker drops data nothing refers to, and a writable global of
    the module must be refused before its first use puts it in the image."""
    problems = []
    for path in link["objects"]:
        for section in read_pe(link["readobj"], path, ("--sections",))["sections"]:
            if writable_bytes(section):
                problems.append("writable section %s of %s holds %d bytes" % (
                    section["Name"], relative_object(path, link["roots"]),
                    writable_bytes(section)))
    for section in pe["sections"]:
        size = writable_bytes(section)
        if size:
            problems.append("writable section %s holds %d bytes" % (section["Name"], size))
            problems += ["  " + describe(p) for p in pieces
                         if p["output"] == section["Name"] and p["size"]]
        if number(section["RawDataSize"]) and (
                number(section["PointerToRawData"]) != number(section["VirtualAddress"])):
            problems.append("section %s lies at file offset %s but address %s" % (
                section["Name"], section["PointerToRawData"], section["VirtualAddress"]))
    if pe["optional"].get("Characteristics", 0) & IMAGE_DLLCHARACTERISTICS_NX_COMPAT:
        problems.append("claims NX compatibility, though code and data share its pages")
    if number(pe["optional"]["SectionAlignment"]) != number(pe["optional"]["FileAlignment"]):
        problems.append("section alignment %s differs from file alignment %s" % (
            pe["optional"]["SectionAlignment"], pe["optional"]["FileAlignment"]))
    return problems


CONSTRUCTOR_SECTIONS = re.compile(r"^(\.CRT\$X[CI].*|\.ctors.*|\.init_array.*)$")
INITIALIZERS = re.compile(r"_GLOBAL__sub_I|dynamic initializer")


def check_constructors(image, pe, pieces, link):
    """Nothing runs before the entry: no static constructor tables, which no loader would run."""
    problems = []
    for piece in pieces:
        if CONSTRUCTOR_SECTIONS.match(piece["section"]):
            initializers = [name for p in pieces if p["object"] == piece["object"]
                            for _, name in p["symbols"] if INITIALIZERS.search(name)]
            problems.append("static constructor table %s(%s), running %s" % (
                piece["object"], piece["section"], ", ".join(initializers) or "unnamed code"))
    problems += ["static constructor section %s in the image" % s["Name"]
                 for s in pe["sections"] if s["Name"] in (".CRT", ".ctors", ".init_array")]
    return problems


def symbol_pattern(name):
    """A symbol name as the map shows it: plain, with the IA-32 underscore, or demangled."""
    return re.compile(r"(^|[^\w])_?%s([^\w]|$)" % re.escape(name))


def object_symbols(nm, paths):
    """Runs llvm-nm on the objects: {path: defined names}."""
    out = subprocess.run([nm, "--print-file-name", "--defined-only"] + paths, check=True,
                         capture_output=True, text=True).stdout
    symbols = {path: set() for path in paths}
    for line in out.splitlines():
        path, _, rest = line.rpartition(": ")
        fields = rest.split()
        if path in symbols and len(fields) >= 2 and fields[-2].isupper():
            symbols[path].add(fields[-1])
    return symbols


def check_own_code(image, pe, pieces, link):
    """Only the module's own code and the image support: nothing of the other module, in the
    image or in any object of the link (unreferenced code is left out of the image, but the
    other module's code has no business in this one's sources either)."""
    own = [image["module"] + "/", "platform/hw/x86/hw_x86.cpp.obj", "firmware/runtime.cpp.obj"]
    problems = []
    objects = {relative_object(path, link["roots"]) for path in link["objects"]}
    for obj in sorted(objects | {p["object"] for p in pieces}):
        if obj and not any(obj == o or (o.endswith("/") and obj.startswith(o)) for o in own):
            problems.append("code from outside %s: %s" % (image["module"], obj))
    foreign = [symbol_pattern(n) for n in image["foreign_symbols"]]
    for path, names in object_symbols(link["nm"], link["objects"]).items():
        for name in sorted(names):
            if any(f.search(name) for f in foreign):
                problems.append("symbol of the other module: %s in %s" % (
                    name, relative_object(path, link["roots"])))
    return problems


def check_complete(image, pe, pieces, link):
    """The linker keeps only what the entry reaches (unreferenced functions and data are left
    out), so what the image holds shows what the module's callers can reach: every source of the
    module leaves code or data in it (one that leaves nothing is dead code), the entry points its
    callers reach (notify functions, interface tables) are in it, and the sources that only the
    debug build of the driver calls leave nothing in it."""
    kept = {}
    for piece in pieces:
        kept[piece["object"]] = kept.get(piece["object"], 0) + piece["size"]
    problems = []
    for obj in image["objects"]:
        if not obj.startswith(image["module"] + "/"):
            continue
        if obj in image["debug_build_only"]:
            if kept.get(obj, 0):
                problems.append("%s leaves %d bytes in the image, though only the debug build "
                                "calls it" % (obj, kept[obj]))
        elif not kept.get(obj, 0):
            problems.append("%s leaves nothing in the image: nothing reaches it from %s" % (
                obj, image["entry"]))
    names = [name for piece in pieces if piece["size"] for _, name in piece["symbols"]]
    for entry_point in image["entry_points"]:
        pattern = symbol_pattern(entry_point)
        if not any(pattern.search(n) for n in names):
            problems.append("entry point %s is not in the image" % entry_point)
    return problems


def check_distinct(image, pe, pieces, link):
    """Every function keeps an address of its own: identical code is not folded, so callbacks
    whose addresses go into tables (the board-hook interfaces, notify functions) stay apart."""
    names = {}
    for piece in pieces:
        if piece["output"] == ".text":
            for address, name in piece["symbols"]:
                names.setdefault(address, set()).add(name)
    return ["%s share the address 0x%X: identical code was folded" % (" and ".join(sorted(n)), address)
            for address, n in sorted(names.items()) if len(n) > 1]


def check_size(image, pe, pieces, link):
    """The image file stays within the room its flash region gives it."""
    size = os.path.getsize(link["image"])
    if size > image["size_limit"]:
        return ["%d bytes, over the limit of %d bytes" % (size, image["size_limit"])]
    return []


CHECKS = {
    "headers": check_headers,
    "imports": check_imports,
    "relocations": check_relocations,
    "in_place": check_in_place,
    "constructors": check_constructors,
    "own_code": check_own_code,
    "complete": check_complete,
    "distinct": check_distinct,
    "size": check_size,
}


def checks_for(image):
    return [c for c in CHECKS if c != "in_place" or image["in_place"]]


def run_checks(config, image, names, efi, map_path, roots, objects):
    pe = read_pe(config["readobj"], efi)
    pieces = read_map(map_path, roots)
    link = {"objects": objects, "roots": roots, "readobj": config["readobj"], "nm": image["nm"],
            "image": efi}
    failed = False
    for name in names:
        problems = CHECKS[name](image, pe, pieces, link)
        print("%s %s: %s" % (image["name"], name, "FAILED" if problems else "ok"))
        for problem in problems:
            print("  " + problem)
        failed = failed or bool(problems)
    return not failed


# ---- commands -------------------------------------------------------------------------------

def command_check(config, args):
    image = config["images"][args.image]
    names = checks_for(image) if args.check == "all" else [args.check]
    objects = [os.path.join(image["object_root"], o) for o in image["objects"]]
    ok = run_checks(config, image, names, image["image"], image["map"], [image["object_root"]],
                    objects)
    return 0 if ok else 1


def command_sizes(config, args):
    for name, image in config["images"].items():
        pe = read_pe(config["readobj"], image["image"])
        size = os.path.getsize(image["image"])
        print("%s.efi: %d bytes, limit %d bytes (%d%%) (%s)" % (
            name, size, image["size_limit"], 100 * size // image["size_limit"], image["image"]))
        print("  %-8s %10s %10s" % ("section", "memory", "file"))
        for section in pe["sections"]:
            print("  %-8s %10d %10d" % (section["Name"], number(section["VirtualSize"]),
                                        number(section["RawDataSize"])))
    return 0


def command_warnings(config, args):
    """Every module source compiles for its image without a single warning."""
    failed = False
    for name, image in config["images"].items():
        for source in image["module_sources"]:
            result = subprocess.run(image["compile"] + ["-Werror", "-fsyntax-only", source],
                                    capture_output=True, text=True)
            if result.returncode != 0:
                failed = True
                print("FAIL: %s does not compile cleanly for %s" % (source, name))
                print(result.stderr)
    if not failed:
        print("all module sources compile freestanding, without warnings")
    return 1 if failed else 0


def tidy_findings(config, image, source):
    """clang-tidy's findings in one source compiled for an image, and in the module headers it
    includes; "" when there are none."""
    root = re.escape(config["source_root"])
    command = [config["clang_tidy"], "--quiet", "--config-file=" + config["tidy_config"],
               "--header-filter=^%s/(board_detect_pei|board_policy_dxe|platform|include)/" % root,
               source, "--"] + image["compile"][1:]
    result = subprocess.run(command, capture_output=True, text=True)
    findings = "\n".join(line for line in result.stdout.splitlines()
                         if re.search(r": (warning|error): ", line))
    if result.returncode != 0 and not findings:
        findings = "clang-tidy failed on %s:\n%s%s" % (source, result.stdout, result.stderr)
    return findings


def command_tidy(config, args):
    """The module code has no finding of the static analysis: every source of each image's
    module, and the hardware access it links, compiled for that image."""
    if not config.get("clang_tidy"):
        print("FAIL: clang-tidy-19 is not installed (scripts/setup.sh test installs it)")
        return 1
    jobs = []
    for image in config["images"].values():
        sources = image["module_sources"] + [s for s in image["support_sources"]
                                             if "/platform/" in s]
        jobs += [(image, source) for source in sources]
    with concurrent.futures.ThreadPoolExecutor(max_workers=os.cpu_count() or 2) as pool:
        results = list(pool.map(lambda job: tidy_findings(config, *job), jobs))
    # A header both images include is reported once.
    found = sorted({line for result in results for line in result.splitlines()})
    for line in found:
        print(line)
    if found:
        print("FAIL: %d finding%s of the static analysis" % (len(found), "" if len(found) == 1 else "s"))
        return 1
    print("the module code has no finding of the static analysis (%d sources)" % len(jobs))
    return 0


def command_tidy_refuses(config, args):
    """A source with a deliberately bad line: the static analysis must find it."""
    findings = tidy_findings(config, config["images"][args.image], os.path.abspath(args.source))
    if not findings:
        print("FAIL: the static analysis found nothing in %s" % args.source)
        return 1
    print("refused by the static analysis:\n" + findings)
    return 0


def command_reject(config, args):
    """Adds one source to an image's module (and any extra link flags) and expects the build or
    the checks to refuse it at the given stage. 'none' expects the image to build and pass every
    check."""
    image = config["images"][args.image]
    scratch = os.path.abspath(args.scratch)
    shutil.rmtree(scratch, ignore_errors=True)
    source = os.path.abspath(args.source)
    relative = os.path.relpath(source, config["source_root"])
    compile = list(image["compile"])
    module = relative.split("/")[0]
    if module in MODULES:  # the other module's code, with its own include folder
        compile.append("-I" + os.path.join(config["source_root"], module))
    else:  # stands for a file of this image's module
        relative = image["module"] + "/" + os.path.basename(source)
    extra = os.path.join(scratch, relative + ".obj")
    os.makedirs(os.path.dirname(extra))
    efi = os.path.join(scratch, image["name"] + ".efi")
    map_path = os.path.join(scratch, image["name"] + ".map")
    objects = [os.path.join(image["object_root"], o) for o in image["objects"]]

    def stage(name, command):
        result = subprocess.run(command, capture_output=True, text=True)
        if result.returncode != 0:
            print("refused at %s:\n%s%s" % (name, result.stdout, result.stderr))
        return result.returncode == 0

    passed = (stage("compile", compile + ["-c", source, "-o", extra]) and
              stage("link", image["link"] + args.link_flag +
                    ["/lldmap:" + map_path, "/out:" + efi] + objects + [extra]))
    refused_at = None if passed else ("compile" if not os.path.exists(extra) else "link")
    if passed:
        if not run_checks(config, image, checks_for(image), efi, map_path,
                          [image["object_root"], scratch], objects + [extra]):
            refused_at = "check"
    refused_at = refused_at or "none"
    print("%s with %s%s: refused at %s, expected %s" % (
        image["name"], relative, "".join(" " + f for f in args.link_flag), refused_at,
        args.stage))
    return 0 if refused_at == args.stage else 1


def command_rebuild(config, args):
    """Builds the image again from its sources, in another folder and without any cache, and
    compares the result with the image of the build byte for byte: the same sources must give
    the same image on every build."""
    image = config["images"][args.image]
    scratch = os.path.abspath(args.scratch)
    shutil.rmtree(scratch, ignore_errors=True)
    objects = []
    for source in image["module_sources"] + image["support_sources"]:
        relative = os.path.relpath(source, config["source_root"])
        obj = os.path.join(scratch, relative + ".obj")
        os.makedirs(os.path.dirname(obj), exist_ok=True)
        subprocess.run(image["compile"] + ["-c", source, "-o", obj], check=True)
        objects.append(obj)
    efi = os.path.join(scratch, image["name"] + ".efi")
    subprocess.run(image["link"] + ["/out:" + efi] + objects, check=True)
    with open(efi, "rb") as f:
        again = f.read()
    with open(image["image"], "rb") as f:
        built = f.read()
    if again == built:
        print("%s.efi: %d bytes, the same on a second build" % (image["name"], len(built)))
        return 0
    differ = [i for i in range(min(len(again), len(built))) if again[i] != built[i]]
    print("%s.efi differs on a second build: %d and %d bytes, first difference at offset %s" % (
        image["name"], len(built), len(again), hex(differ[0]) if differ else "the end"))
    return 1


def section_bytes(pe, path, name):
    """A section's bytes as the image's file holds them, and its address; None when it has none."""
    for section in pe["sections"]:
        if section["Name"] == name:
            with open(path, "rb") as f:
                f.seek(number(section["PointerToRawData"]))
                data = f.read(number(section["RawDataSize"]))
            return data[:number(section["VirtualSize"])], number(section["VirtualAddress"])
    return None


def relocated_offsets(pe, start, size):
    """The bytes of [start, start + size) that the loader rewrites (an address each)."""
    widths = {"HIGHLOW": 4, "DIR64": 8}
    covered = set()
    for reloc in pe["relocs"]:
        address = number(reloc["Address"])
        if start <= address < start + size and reloc["Type"] in widths:
            covered.update(range(address - start, address - start + widths[reloc["Type"]]))
    return covered


def command_twin(config, args):
    """The debug twin gdb loads holds the flashed image's code: every section of the image is in
    the twin, and the code is the same byte for byte apart from the addresses the loader rewrites
    (the twin's sections may lie elsewhere: its headers hold more sections)."""
    image = config["images"][args.image]
    pe = read_pe(config["readobj"], image["image"])
    twin = read_pe(config["readobj"], image["twin"])
    problems = []
    for section in pe["sections"]:
        name = section["Name"]
        if name == ".reloc":
            continue
        ours = section_bytes(pe, image["image"], name)
        theirs = section_bytes(twin, image["twin"], name)
        if theirs is None:
            problems.append("%s: no %s section in the twin" % (name, name))
            continue
        # Constant data grows by the twin's debug directory entry; code must not change at all.
        if len(ours[0]) > len(theirs[0]) or (name == ".text" and len(ours[0]) != len(theirs[0])):
            problems.append("%s: %d bytes in the image, %d in the twin" % (
                name, len(ours[0]), len(theirs[0])))
            continue
        if name != ".text":
            continue
        moved = relocated_offsets(pe, ours[1], len(ours[0]))
        if moved != relocated_offsets(twin, theirs[1], len(theirs[0])):
            problems.append(".text: the loader rewrites other bytes in the twin")
        differ = [i for i in range(len(ours[0])) if ours[0][i] != theirs[0][i] and i not in moved]
        if differ:
            problems.append(".text: %d bytes of code differ, the first at offset 0x%x" % (
                len(differ), differ[0]))
    print("%s.debug.efi: %s" % (image["name"], "FAILED" if problems else
                                "the image's code, with DWARF"))
    for problem in problems:
        print("  " + problem)
    return 1 if problems else 0


# ---- the source line of every code byte, for coverage --------------------------------------

# How a function in an anonymous namespace is named, by llvm-undname and by gdb's DWARF reader
# (the twin's symbols carry the latter): coverage names a function without it.
ANONYMOUS = ("`anonymous namespace'::", "(anonymous namespace)::")


def command_lines(config, args):
    """Writes the source line of every byte of the image's code, as LLVM's DWARF reader
    (llvm-symbolizer) reads them from the debug twin, whose code is the image's: runs of bytes
    with one file, line and function as [first rva, end rva, file, line, function]. The line is
    the innermost frame's, so inlined code counts at its own source line; the function is the
    outermost one, the function the image holds. Bytes of no line (line 0) or of a file outside
    the tree are left out. boardsim --images --coverage maps the instructions that ran through
    it."""
    image = config["images"][args.image]
    root = config["source_root"].rstrip("/") + "/"
    texts = []
    for path in (image["twin"], image["image"]):
        pe = read_pe(config["readobj"], path, ("--sections",))
        text = [s for s in pe["sections"] if s["Name"] == ".text"]
        if not text:
            print("%s: no .text section" % path)
            return 1
        texts.append(text[0])
    start = number(texts[0]["VirtualAddress"])
    size = number(texts[0]["VirtualSize"])
    # The twin holds the image's code byte for byte, but its sections may lie elsewhere: each
    # offset is moved to where the image has its code.
    moved = number(texts[1]["VirtualAddress"]) - start
    addresses = "".join("0x%x\n" % rva for rva in range(start, start + size))
    out = subprocess.run([config["symbolizer"], "--obj=" + image["twin"], "--output-style=JSON",
                          "--inlining", "--functions=linkage", "--demangle"],
                         input=addresses, check=True, capture_output=True, text=True).stdout
    files, functions, function_index, file_index, ranges = [], [], {}, {}, []

    def file_of(path):
        if not path.startswith(root):
            return None
        relative = path[len(root):]
        if relative not in file_index:
            file_index[relative] = len(files)
            files.append(relative)
        return file_index[relative]

    for line in out.splitlines():
        entry = json.loads(line)
        rva = int(entry["Address"], 16) + moved
        frames = entry.get("Symbol") or []
        if not frames or not frames[0].get("Line"):
            continue
        inner, outer = frames[0], frames[-1]
        where = file_of(inner["FileName"])
        if where is None:
            continue
        function = -1
        name = outer.get("FunctionName", "")
        for prefix in ANONYMOUS:
            name = name.replace(prefix, "")
        if name and outer.get("StartAddress"):
            key = (name, outer["StartAddress"])
            if key not in function_index:
                home = file_of(outer.get("StartFileName", ""))
                function_index[key] = len(functions)
                functions.append({"name": name, "rva": int(outer["StartAddress"], 16) + moved,
                                  "file": -1 if home is None else home,
                                  "line": outer.get("StartLine", 0)})
            function = function_index[key]
        row = [rva, rva + 1, where, inner["Line"], function]
        if ranges and ranges[-1][1] == rva and ranges[-1][2:] == row[2:]:
            ranges[-1][1] = rva + 1
        else:
            ranges.append(row)
    with open(image["image"], "rb") as f:
        digest = hashlib.sha256(f.read()).hexdigest()
    table = {"format": 1, "image": os.path.basename(image["image"]), "image_sha256": digest,
             "files": files, "functions": functions, "ranges": ranges}
    temporary = args.out + ".tmp"
    with open(temporary, "w") as f:
        json.dump(table, f, separators=(",", ":"))
        f.write("\n")
    os.replace(temporary, args.out)
    return 0


# ---- plain names in the debug twin, for gdb -----------------------------------------------

# DWARF attribute codes and the form that carries a second operand in an abbreviation.
DW_AT_LINKAGE_NAME = 0x6E
DW_AT_DESCRIPTION = 0x5A
DW_FORM_IMPLICIT_CONST = 0x21


def read_uleb(data, at):
    """An unsigned LEB128 at data[at]: (value, offset after it)."""
    value, shift = 0, 0
    while True:
        if at >= len(data):
            raise ValueError("an abbreviation runs past the end of .debug_abbrev")
        byte = data[at]
        at += 1
        value |= (byte & 0x7F) << shift
        shift += 7
        if not byte & 0x80:
            return value, at


def without_linkage_names(abbrev):
    """.debug_abbrev with every DW_AT_linkage_name declared as DW_AT_description instead (the
    same one-byte code and form, so nothing else moves): gdb names a function from its
    declaration when it has no linkage name, and cannot demangle the Microsoft names the
    target's linkage names are. Returns (new bytes, how many were renamed)."""
    data = bytearray(abbrev)
    at, renamed = 0, 0
    while at < len(data):
        code, at = read_uleb(data, at)
        if code == 0:  # the end of one unit's table; the next one follows
            continue
        _, at = read_uleb(data, at)  # the tag
        at += 1  # has children
        while True:
            attribute_at = at
            attribute, at = read_uleb(data, at)
            form, at = read_uleb(data, at)
            if attribute == 0 and form == 0:
                break
            if form == DW_FORM_IMPLICIT_CONST:
                _, at = read_uleb(data, at)  # its value, signed, as long as an unsigned one
            if attribute == DW_AT_LINKAGE_NAME:
                data[attribute_at] = DW_AT_DESCRIPTION
                renamed += 1
    return bytes(data), renamed


def plain_name(demangled):
    """`anonymous namespace'::Name(params) -> (anonymous namespace)::Name, as gdb writes the
    names it reads from DWARF."""
    depth = 0
    for i, c in enumerate(demangled):
        if c == "(" and depth == 0 and not demangled.startswith("`anonymous namespace'", i - 1):
            demangled = demangled[:i]
            break
        depth += c == "<"
        depth -= c == ">"
    return demangled.replace("`anonymous namespace'", "(anonymous namespace)")


def command_plain_names(config, args):
    """The twin's symbols and functions by their plain names: every Microsoft-mangled symbol of
    its symbol table renamed to its C++ name without parameters (llvm-undname, llvm-objcopy),
    and no DWARF linkage names. Only names change: the code stays the image's (the twin check
    still holds). Writes the twin whole, or not at all."""
    image = config["images"][args.image]
    twin = image["twin"]
    names = subprocess.run([image["nm"], "--defined-only", "--format=just-symbols", twin],
                           check=True, capture_output=True, text=True).stdout.split()
    mangled = sorted({n for n in names if n.startswith("?") and not n.startswith("??")})
    demangled = subprocess.run([config["undname"], "--no-calling-convention", "--no-return-type",
                                "--no-access-specifier", "--no-member-type",
                                "--no-variable-type"],
                               input="".join(n + "\n" for n in mangled), check=True,
                               capture_output=True, text=True).stdout
    # llvm-undname echoes each name, then writes its demangled form and a blank line.
    lines = [line for line in demangled.splitlines() if line.strip()]
    plain = dict(zip(lines[0::2], (plain_name(d) for d in lines[1::2])))
    if sorted(plain) != mangled or any(not p or p.startswith("?") for p in plain.values()):
        print("%s: llvm-undname did not name every symbol" % twin)
        return 1
    temporary = twin + ".plain.tmp"
    redefine = []
    for old, new in plain.items():
        redefine += ["--redefine-sym", "%s=%s" % (old, new)]
    subprocess.run([config["objcopy"]] + redefine + [twin, temporary], check=True)
    pe = read_pe(config["readobj"], temporary, ("--sections",))
    abbrev = [s for s in pe["sections"] if s["Name"] == ".debug_abbrev"]
    if abbrev:
        at = number(abbrev[0]["PointerToRawData"])
        size = number(abbrev[0]["VirtualSize"])
        with open(temporary, "r+b") as f:
            f.seek(at)
            patched, _ = without_linkage_names(f.read(size))
            f.seek(at)
            f.write(patched)
            f.flush()
            os.fsync(f.fileno())
    os.replace(temporary, twin)
    return 0


def main():
    parser = argparse.ArgumentParser(description=__doc__.splitlines()[0])
    parser.add_argument("--config", required=True)
    commands = parser.add_subparsers(dest="command", required=True)
    commands.add_parser("sizes")
    commands.add_parser("warnings")
    check = commands.add_parser("check")
    check.add_argument("image")
    check.add_argument("check", choices=list(CHECKS) + ["all"])
    reject = commands.add_parser("reject")
    reject.add_argument("image")
    reject.add_argument("source")
    reject.add_argument("stage", choices=["compile", "link", "check", "none"])
    reject.add_argument("scratch")
    reject.add_argument("--link-flag", action="append", default=[])
    plain = commands.add_parser("plain-names")
    plain.add_argument("image")
    twin = commands.add_parser("twin")
    twin.add_argument("image")
    commands.add_parser("tidy")
    tidy_refuses = commands.add_parser("tidy-refuses")
    tidy_refuses.add_argument("image")
    tidy_refuses.add_argument("source")
    rebuild = commands.add_parser("rebuild")
    rebuild.add_argument("image")
    rebuild.add_argument("scratch")
    lines = commands.add_parser("lines")
    lines.add_argument("image")
    lines.add_argument("out")
    args = parser.parse_args()
    with open(args.config) as f:
        config = json.load(f)
    handlers = {"sizes": command_sizes, "warnings": command_warnings, "check": command_check,
                "reject": command_reject, "rebuild": command_rebuild, "twin": command_twin,
                "plain-names": command_plain_names,
                "tidy": command_tidy, "tidy-refuses": command_tidy_refuses,
                "lines": command_lines}
    return handlers[args.command](config, args)


if __name__ == "__main__":
    sys.exit(main())
