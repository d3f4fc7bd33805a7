#!/usr/bin/env python3
"""pch_checksum.py BUILD_DIR SOURCE_DIR PCH_SOURCE PCH: writes PCH.sum, a checksum of what the precompiled
header was made from: the compiler, its flags and the preprocessed header, with the checkout's paths left
out. clang writes those paths into the header itself, so its bytes differ from clone to clone; ccache,
told to (pch_external_checksum), hashes this file instead, and a second clone hits the first one's entries."""
import hashlib
import json
import shlex
import subprocess
import sys

build_dir, source_dir, pch_source, pch = sys.argv[1:5]
entry = next(e for e in json.load(open(f"{build_dir}/compile_commands.json")) if e["file"] == pch_source)
args = shlex.split(entry["command"])
# The same command, preprocessing only: no precompiled header written, no object.
preprocess, skip = [], 0
for i, arg in enumerate(args):
    if skip:
        skip -= 1
    elif arg == "-o":
        skip = 1
    elif arg == "-Xclang" and i + 1 < len(args) and args[i + 1] == "-emit-pch":
        skip = 1
    elif arg != "-c":
        preprocess.append(arg)
text = subprocess.run(preprocess + ["-E", "-P", "-o", "-"], cwd=entry["directory"], check=True,
                      capture_output=True).stdout
version = subprocess.run([args[0], "--version"], check=True, capture_output=True).stdout


def local(value):
    return value.replace(build_dir, "<build>").replace(source_dir, "<source>")


digest = hashlib.sha256()
for part in (version, local(" ".join(args)).encode(), local(text.decode(errors="surrogateescape")).encode(
        errors="surrogateescape")):
    digest.update(len(part).to_bytes(8, "little"))
    digest.update(part)
with open(pch + ".sum", "w") as out:
    out.write(digest.hexdigest() + "\n")
