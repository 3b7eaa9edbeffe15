"""The benchmarks' inputs, made once into a data folder and kept there (about
8 GiB): a 1 GiB download, two ZIP archives written by Info-ZIP zip, a signed
release of a 1 GiB game package written by quorvin-pack, and the next
release, in which 1 % of the game's files and its one 64 MiB file changed,
with zsyncmake's control file for its game package; and, in a folder of its
own, the link benchmark's smaller game (about 300 MB packaged) with its
release and the next one, in which 1 % of its files changed; and the
chunked patch benchmark's releases of one 96 MiB pack, each next one of a
change inside it, with what zsync, casync and zchunk serve of each. All content
comes from a fixed seed, so every machine measures the same bytes."""

import os
import random
import shutil
import string
import subprocess

MiB = 1 << 20
GiB = 1 << 30

# Bump when what is made here changes, so that old data is made anew.
_VERSION = "2"
_SEED = 20240611
_BLOCK = 16 * MiB

DOWNLOAD = "serve/big.bin"
TREE = "tree"
TREE_ZIP = "tree.zip"
TEXT = "text/big.txt"
TEXT_ZIP = "text.zip"
RELEASE = "serve/release"
GAME = "game"
# The next release, and what it was made from.
NEXT_RELEASE = "serve/release-next"
NEXT_GAME = "game-next"
SECRET = "release.key"

TREE_FILES = 5000
TREE_BYTES = 500 * MiB
# Large random packs of the game, the last of which changes in the next
# release.
GAME_PACKS = (352 * MiB, 352 * MiB, 64 * MiB)
# Of every hundred files of the game, this many change in the next release.
CHANGED_PER_HUNDRED = 1

# The link benchmark's game, in its own folder of the data folder: a smaller
# tree of the same kind and two random packs, none of which changes in its
# next release.
LINK = "link"
_LINK_VERSION = "1"
_LINK_SEED = _SEED + 1
LINK_TREE_FILES = 2000
LINK_TREE_BYTES = 160 * MiB
LINK_PACKS = (112 * MiB, 64 * MiB)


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


def _tree_sizes(rng, count, total):
    """`count` sizes from about 100 bytes to a few MiB, many small and few
    large, adding up to `total`."""
    raw = [rng.lognormvariate(0, 1.6) for _ in range(count)]
    scale = total / sum(raw)
    sizes = [max(1, int(r * scale)) for r in raw]
    sizes[0] += total - sum(sizes)
    return sizes


def _make_tree(folder, rng, corpus, count=TREE_FILES, total=TREE_BYTES):
    """Half of the bytes compress like text, half are random."""
    for i, size in enumerate(_tree_sizes(rng, count, total)):
        name = os.path.join(folder, "Data", "set%02d" % (i % 40), "part%02d" % (i % 7),
                            "item%04d.%s" % (i, "txt" if i % 2 else "bin"))
        _write(name, rng, size, corpus if i % 2 else None)


def _zip(source_folder, names, archive):
    subprocess.run(["zip", "-q", "-r", "-X", os.path.abspath(archive), *names],
                   cwd=source_folder, check=True)


def _make_game(data, rng, idle_program, packs=GAME_PACKS):
    """The game: the tree (hard links), a few large random packs, and the
    stand-in game program."""
    game = os.path.join(data, GAME)
    tree = os.path.join(data, TREE)
    for folder, _, files in os.walk(tree):
        target = os.path.join(game, os.path.relpath(folder, tree))
        os.makedirs(target, exist_ok=True)
        for name in files:
            os.link(os.path.join(folder, name), os.path.join(target, name))
    for i, size in enumerate(packs):
        _write(os.path.join(game, "Data", "packs", "pack%d.dat" % i), rng, size)
    program = os.path.join(game, "Bin", "Release.win32", "Dunvel.exe")
    os.makedirs(os.path.dirname(program))
    shutil.copy2(idle_program, program)


def _make_release(data, quorvin_pack, game, out):
    launcher = os.path.join(data, "launcher")
    if not os.path.isdir(launcher):
        os.makedirs(launcher)
        with open(os.path.join(launcher, "readme.txt"), "w") as out_file:
            out_file.write("launcher files\n")
    secret = os.path.join(data, SECRET)
    if not os.path.exists(secret):
        subprocess.run([quorvin_pack, "keygen", "--secret", secret], check=True,
                       stdout=subprocess.DEVNULL)
    subprocess.run([quorvin_pack, "release", "--launcher", launcher,
                    "--game", os.path.join(data, game), "--version", "2.0",
                    "--out", os.path.join(data, out), "--sign", secret],
                   check=True, stdout=subprocess.DEVNULL)


def _make_next_game(data, rng, last_pack=True):
    """The next release's game: the same files (hard links), but for 1 % of
    them and (with last_pack) the last pack, which are written anew."""
    game, following = os.path.join(data, GAME), os.path.join(data, NEXT_GAME)
    names = sorted(os.path.relpath(os.path.join(folder, name), game)
                   for folder, _, files in os.walk(game) for name in files)
    changed = set(rng.sample([n for n in names if n.startswith(os.path.join("Data", "set"))],
                             len(names) * CHANGED_PER_HUNDRED // 100))
    if last_pack:
        changed.add(os.path.join("Data", "packs", "pack%d.dat" % (len(GAME_PACKS) - 1)))
    for name in names:
        target = os.path.join(following, name)
        os.makedirs(os.path.dirname(target), exist_ok=True)
        if name in changed:
            _write(target, rng, os.path.getsize(os.path.join(game, name)))
            shutil.copymode(os.path.join(game, name), target)
        else:
            os.link(os.path.join(game, name), target)


def _make_control_file(data):
    """zsyncmake's control file for the next release's game package, beside it."""
    folder = os.path.join(data, NEXT_RELEASE)
    subprocess.run(["zsyncmake", "-u", "game.zip", "-o", "game.zip.zsync", "game.zip"],
                   cwd=folder, check=True, stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL)


def tree_bytes(data):
    return sum(os.path.getsize(os.path.join(folder, name))
               for folder, _, files in os.walk(os.path.join(data, TREE)) for name in files)


def _make_once(folder, version, make, also=()):
    """Makes the inputs in `folder` by `make`, unless its stamp says that
    this version of them is there from an earlier run; what it holds goes
    first, and so do the paths `also`, which `make` makes too."""
    stamp = os.path.join(folder, "stamp")
    if os.path.exists(stamp) and open(stamp).read() == version:
        return
    for path in (folder, *also):
        if os.path.exists(path):
            shutil.rmtree(path)
    os.makedirs(folder)
    make()
    with open(stamp, "w") as out:
        out.write(version)


def _run_steps(steps):
    for what, step in steps:
        print("bench: making %s" % what, flush=True)
        step()


def ensure(data, quorvin_pack, idle_program):
    """Makes the inputs in `data` unless they are there from an earlier run."""
    _make_once(data, _VERSION, lambda: _make_inputs(data, quorvin_pack, idle_program))


def _make_inputs(data, quorvin_pack, idle_program):
    rng = random.Random(_SEED)
    corpus = _corpus(rng)
    _run_steps([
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
        ("its release (quorvin-pack)", lambda: _make_release(data, quorvin_pack, GAME, RELEASE)),
        ("the next game", lambda: _make_next_game(data, rng)),
        ("its release", lambda: _make_release(data, quorvin_pack, NEXT_GAME, NEXT_RELEASE)),
        ("its control file (zsyncmake)", lambda: _make_control_file(data)),
    ])


# The chunks benchmark's game, in its own folder of the data folder: two
# large packs, each by turns a mebibyte of noise and one of text-like rows,
# and the next game, in which a mebibyte in the middle of the first changed.
CHUNKS = "chunks"
_CHUNKS_VERSION = "1"
_CHUNKS_SEED = _SEED + 2
CHUNKS_PACKS = (352 * MiB, 352 * MiB)
CHUNKS_CHANGED = MiB


def chunks_pack(index):
    return os.path.join("Data", "packs", "world%d.pak" % index)


def _write_noise_and_rows(path, rng, corpus, size):
    os.makedirs(os.path.dirname(path), exist_ok=True)
    with open(path, "wb") as out:
        for offset in range(0, size, MiB):
            n = min(MiB, size - offset)
            out.write(rng.randbytes(n) if offset // MiB % 2 == 0 else _compressible(rng, corpus, n))


def _make_chunks_games(folder, rng, corpus):
    game, following = os.path.join(folder, GAME), os.path.join(folder, NEXT_GAME)
    for i, size in enumerate(CHUNKS_PACKS):
        _write_noise_and_rows(os.path.join(game, chunks_pack(i)), rng, corpus, size)
    with open(os.path.join(game, "Data", "readme.txt"), "w") as out:
        out.write("the packs of the chunks benchmark\n")
    for parent, _, names in os.walk(game):
        target = os.path.join(following, os.path.relpath(parent, game))
        os.makedirs(target, exist_ok=True)
        for name in names:
            os.link(os.path.join(parent, name), os.path.join(target, name))
    # The first pack changes in its middle, at the same size and time.
    changed = os.path.join(following, chunks_pack(0))
    os.remove(changed)
    shutil.copy2(os.path.join(game, chunks_pack(0)), changed)
    with open(changed, "r+b") as out:
        out.seek(CHUNKS_PACKS[0] // 2)
        out.write(rng.randbytes(CHUNKS_CHANGED))
    shutil.copystat(os.path.join(game, chunks_pack(0)), changed)
    launcher = os.path.join(folder, "launcher")
    os.makedirs(launcher, exist_ok=True)
    with open(os.path.join(launcher, "readme.txt"), "w") as out:
        out.write("launcher files\n")


def ensure_chunks(data):
    """Makes the chunks benchmark's inputs in the folder CHUNKS of `data`
    unless they are there from an earlier run; returns that folder. Its names
    are those of the larger inputs (GAME, NEXT_GAME), and "launcher"."""
    folder = os.path.join(data, CHUNKS)

    def make():
        rng = random.Random(_CHUNKS_SEED)
        print("bench: making the chunks benchmark's games", flush=True)
        _make_chunks_games(folder, rng, _corpus(rng))
    _make_once(folder, _CHUNKS_VERSION, make)
    return folder


def ensure_link(data, quorvin_pack, idle_program):
    """Makes the link benchmark's inputs in the folder LINK of `data` unless
    they are there from an earlier run; returns that folder. Its names are
    those of the larger inputs (GAME, RELEASE, NEXT_GAME, NEXT_RELEASE)."""
    folder = os.path.join(data, LINK)
    _make_once(folder, _LINK_VERSION, lambda: _make_link_inputs(folder, quorvin_pack,
                                                                 idle_program))
    return folder


def _make_link_inputs(folder, quorvin_pack, idle_program):
    rng = random.Random(_LINK_SEED)
    corpus = _corpus(rng)
    _run_steps([
        ("the link's game: %d files of mixed data" % LINK_TREE_FILES,
         lambda: _make_tree(os.path.join(folder, TREE), rng, corpus, LINK_TREE_FILES,
                            LINK_TREE_BYTES)),
        ("its packs", lambda: _make_game(folder, rng, idle_program, LINK_PACKS)),
        ("its release", lambda: _make_release(folder, quorvin_pack, GAME, RELEASE)),
        ("its next game", lambda: _make_next_game(folder, rng, last_pack=False)),
        ("its next release", lambda: _make_release(folder, quorvin_pack, NEXT_GAME,
                                                   NEXT_RELEASE)),
    ])


# The chunked patch benchmark's releases, served by nginx: a game of one
# 96 MiB pack (by turns a mebibyte of noise and one of text-like rows), and
# three next releases, each of one change inside that pack. Beside each next
# release, the new pack as it is and what zsync, casync and zchunk serve of it.
CHUNKPATCH = "chunkpatch"
_CHUNKPATCH_VERSION = "2"
_CHUNKPATCH_SEED = _SEED + 3
CHUNKPATCH_SIZE = 96 * MiB
CHUNKPATCH_PACK = os.path.join("Data", "packs", "world.pak")
CHUNKPATCH_RELEASE = "serve/chunkpatch-first"
# Each change: its name, what it does, and its offset and size.
CHUNKPATCH_CHANGES = (
    ("overwrite", "256 KiB overwritten in the middle", CHUNKPATCH_SIZE // 2, 256 * 1024),
    ("insert", "4 KiB inserted near the start", 64 * 1024, 4 * 1024),
    ("remove", "1 MiB removed", CHUNKPATCH_SIZE * 3 // 4, MiB),
)


def chunkpatch_release(change):
    return "serve/chunkpatch-" + change


def _changed_pack(data, rng, change, offset, size):
    if change == "overwrite":
        return data[:offset] + rng.randbytes(size) + data[offset + size:]
    if change == "insert":
        return data[:offset] + rng.randbytes(size) + data[offset:]
    return data[:offset] + data[offset + size:]


def _serve_peers(folder, old_pack, old_zck):
    """zsyncmake's control file, casync's index and chunk store and zck's
    file of the pack in `folder`, beside it."""
    quiet = {"check": True, "stdout": subprocess.DEVNULL, "stderr": subprocess.DEVNULL}
    subprocess.run(["zsyncmake", "-u", "world.pak", "-o", "world.pak.zsync", "world.pak"],
                   cwd=folder, **quiet)
    subprocess.run(["casync", "make", "--store=world.castr", "world.caibx", "world.pak"],
                   cwd=folder, **quiet)
    subprocess.run(["zck", "-o", "world.pak.zck", "world.pak"], cwd=folder, **quiet)
    # zckdl takes a zchunk file as its seed: the player's old pack as zck made it.
    if not os.path.exists(old_zck):
        subprocess.run(["zck", "-o", old_zck, old_pack], **quiet)


def ensure_chunkpatch(data, quorvin_pack, idle_program):
    """Makes the chunked patch benchmark's inputs unless they are there from
    an earlier run: the games in the folder CHUNKPATCH of `data`, the
    releases in its serve folder (CHUNKPATCH_RELEASE, chunkpatch_release);
    returns the games' folder."""
    folder = os.path.join(data, CHUNKPATCH)
    releases = [CHUNKPATCH_RELEASE] + [chunkpatch_release(c[0]) for c in CHUNKPATCH_CHANGES]
    _make_once(folder, _CHUNKPATCH_VERSION,
               lambda: _make_chunkpatch_inputs(data, folder, quorvin_pack, idle_program),
               also=[os.path.join(data, r) for r in releases])
    return folder


def _make_chunkpatch_inputs(data, folder, quorvin_pack, idle_program):
    rng = random.Random(_CHUNKPATCH_SEED)
    print("bench: making the chunked patch benchmark's releases", flush=True)
    game = os.path.join(folder, GAME)
    _write_noise_and_rows(os.path.join(game, CHUNKPATCH_PACK), rng, _corpus(rng),
                          CHUNKPATCH_SIZE)
    program = os.path.join(game, "Bin", "Release.win32", "Dunvel.exe")
    os.makedirs(os.path.dirname(program))
    shutil.copy2(idle_program, program)
    _make_release(data, quorvin_pack, os.path.join(CHUNKPATCH, GAME), CHUNKPATCH_RELEASE)
    old_pack = os.path.join(game, CHUNKPATCH_PACK)
    with open(old_pack, "rb") as source:
        old = source.read()
    for change, _, offset, size in CHUNKPATCH_CHANGES:
        following = os.path.join(folder, "game-" + change)
        shutil.copytree(game, following, copy_function=os.link)
        pack = os.path.join(following, CHUNKPATCH_PACK)
        os.remove(pack)
        with open(pack, "wb") as out:
            out.write(_changed_pack(old, rng, change, offset, size))
        out_folder = chunkpatch_release(change)
        _make_release(data, quorvin_pack, os.path.relpath(following, data), out_folder)
        served = os.path.join(data, out_folder)
        shutil.copy2(pack, os.path.join(served, "world.pak"))
        _serve_peers(served, old_pack, os.path.join(folder, "world.pak.zck"))
