"""The benchmarks' inputs, made once into a data folder and kept there (about
6 GiB): a 1 GiB download, two ZIP archives written by Info-ZIP zip, and a
release of a 1 GiB game package written by quorvin-pack. All content comes
from a fixed seed, so every machine measures the same bytes."""

import os
import random
import shutil
import string
import subprocess

MiB = 1 << 20
GiB = 1 << 30

# Bump when what is made here changes, so that old data is made anew.
_VERSION = "1"
_SEED = 20240611
_BLOCK = 16 * MiB

DOWNLOAD = "serve/big.bin"
TREE = "tree"
TREE_ZIP = "tree.zip"
TEXT = "text/big.txt"
TEXT_ZIP = "text.zip"
RELEASE = "serve/release"
GAME = "game"

TREE_FILES = 5000
TREE_BYTES = 500 * MiB
GAME_EXTRA_FILES = 3
GAME_EXTRA_BYTES = 256 * MiB


def _corpus(rng):
    """About 1 MiB of text made of words, frequent ones more often: it
    deflates about as well as ordinary text."""
    words = ["".join(rng.choices(string.ascii_lowercase, k=rng.randint(2, 10)))
             for _ in range(4000)]
    weights = [1 / (rank + 1) for rank in range(len(words))]
    lines, size = [], 0
    while size < MiB:
        line = " ".join(rng.choices(words, weights, k=12)) + "\n"
        lines.append(line)
        size += len(line)
    return "".join(lines).encode()


def _compressible(rng, corpus, size):
    pieces, made = [], 0
    while made < size:
        start = rng.randrange(len(corpus) - 65536)
        piece = corpus[start:start + min(size - made, rng.randint(4096, 65536))]
        pieces.append(piece)
        made += len(piece)
    return b"".join(pieces)


def _write(path, rng, size, corpus=None):
    os.makedirs(os.path.dirname(path), exist_ok=True)
    with open(path, "wb") as out:
        for offset in range(0, size, _BLOCK):
            n = min(_BLOCK, size - offset)
            out.write(_compressible(rng, corpus, n) if corpus else rng.randbytes(n))


def _tree_sizes(rng):
    """TREE_FILES sizes from about 100 bytes to a few MiB, many small and few
    large, adding up to TREE_BYTES."""
    raw = [rng.lognormvariate(0, 1.6) for _ in range(TREE_FILES)]
    scale = TREE_BYTES / sum(raw)
    sizes = [max(1, int(r * scale)) for r in raw]
    sizes[0] += TREE_BYTES - sum(sizes)
    return sizes


def _make_tree(folder, rng, corpus):
    """Half of the bytes compress like text, half are random."""
    for i, size in enumerate(_tree_sizes(rng)):
        name = os.path.join(folder, "Data", "set%02d" % (i % 40), "part%02d" % (i % 7),
                            "item%04d.%s" % (i, "txt" if i % 2 else "bin"))
        _write(name, rng, size, corpus if i % 2 else None)


def _zip(source_folder, names, archive):
    subprocess.run(["zip", "-q", "-r", "-X", os.path.abspath(archive), *names],
                   cwd=source_folder, check=True)


def _make_game(data, rng, idle_program):
    """The game: the tree (hard links), a few large random packs, and the
    stand-in game program."""
    game = os.path.join(data, GAME)
    tree = os.path.join(data, TREE)
    for folder, _, files in os.walk(tree):
        target = os.path.join(game, os.path.relpath(folder, tree))
        os.makedirs(target, exist_ok=True)
        for name in files:
            os.link(os.path.join(folder, name), os.path.join(target, name))
    for i in range(GAME_EXTRA_FILES):
        _write(os.path.join(game, "Data", "packs", "pack%d.dat" % i), rng, GAME_EXTRA_BYTES)
    program = os.path.join(game, "Bin", "Release.win32", "Dunvel.exe")
    os.makedirs(os.path.dirname(program))
    shutil.copy2(idle_program, program)


def _make_release(data, quorvin_pack):
    launcher = os.path.join(data, "launcher")
    os.makedirs(launcher)
    with open(os.path.join(launcher, "readme.txt"), "w") as out:
        out.write("launcher files\n")
    subprocess.run([quorvin_pack, "release", "--launcher", launcher,
                    "--game", os.path.join(data, GAME), "--version", "2.0",
                    "--out", os.path.join(data, RELEASE)],
                   check=True, stdout=subprocess.DEVNULL)


def tree_bytes(data):
    return sum(os.path.getsize(os.path.join(folder, name))
               for folder, _, files in os.walk(os.path.join(data, TREE)) for name in files)


def ensure(data, quorvin_pack, idle_program):
    """Makes the inputs in `data` unless they are there from an earlier run."""
    stamp = os.path.join(data, "stamp")
    if os.path.exists(stamp) and open(stamp).read() == _VERSION:
        return
    if os.path.exists(data):
        shutil.rmtree(data)
    os.makedirs(data)
    rng = random.Random(_SEED)
    corpus = _corpus(rng)
    steps = [
        ("a 1 GiB download", lambda: _write(os.path.join(data, DOWNLOAD), rng, GiB)),
        ("%d files of mixed data" % TREE_FILES,
         lambda: _make_tree(os.path.join(data, TREE), rng, corpus)),
        ("their archive (Info-ZIP zip)", lambda: _zip(os.path.join(data, TREE), ["Data"],
                                                      os.path.join(data, TREE_ZIP))),
        ("a 1 GiB text file", lambda: _write(os.path.join(data, TEXT), rng, GiB, corpus)),
        ("its archive (Info-ZIP zip)", lambda: _zip(os.path.dirname(os.path.join(data, TEXT)),
                                                    [os.path.basename(TEXT)],
                                                    os.path.join(data, TEXT_ZIP))),
        ("the game", lambda: _make_game(data, rng, idle_program)),
        ("its release (quorvin-pack)", lambda: _make_release(data, quorvin_pack)),
    ]
    for what, step in steps:
        print("bench: making %s" % what, flush=True)
        step()
    with open(stamp, "w") as out:
        out.write(_VERSION)
