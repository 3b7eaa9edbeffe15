"""Writes the fuzz targets' first inputs.

    make_seeds.py KEY FOLDER

FOLDER/manifest/ gets a few manifests scrambled with KEY, FOLDER/extract/ the
archives of tests/helpers/make_archive.py that are small."""

import os
import sys
import zipfile

sys.path.insert(0, os.path.join(os.path.dirname(os.path.abspath(__file__)), "..", "helpers"))
import make_archive  # noqa: E402

MANIFESTS = {
    "release": ["VERSION_FILE;1.0.3;config.txt;config_tmp.txt;https://h/pc/config.txt",
                "LAUNCH_FILE;1.0.3;null;launcher.zip;https://h/pc/launcher.zip",
                "GAME_FILE;1.0.3;null;\\Data\\game.zip;https://h/pc/game.zip",
                "LAUNCHUP_FILE;1.0.3;null;launchup.dat;https://h/pc/launchup.dat"],
    "odd": ["VERSION_FILE;;1.0;; config.txt ;null;null;extra;fields",
            "SHORT;line", ";;;;;", "KEY;a;b;c;d", "KEY;e;f;g;h"],
}


def scramble(plain, key):
    return bytes((byte + key[i % len(key)]) % 256 for i, byte in enumerate(plain))


def main():
    key, folder = sys.argv[1].encode(), sys.argv[2]
    os.makedirs(os.path.join(folder, "manifest"), exist_ok=True)
    os.makedirs(os.path.join(folder, "extract"), exist_ok=True)
    for name, lines in MANIFESTS.items():
        plain = "".join(line + "\r\n" for line in lines).encode()
        with open(os.path.join(folder, "manifest", name), "wb") as out:
            out.write(scramble(plain, key))
    for case in ("names", "attributes", "times", "damaged", "unicode"):
        path = os.path.join(folder, "extract", case + ".zip")
        with zipfile.ZipFile(path, "w") as archive:
            make_archive.CASES[case](archive)
    for case in ("overlap", "liar", "badname"):
        raw = make_archive.RawArchive()
        make_archive.RAW_CASES[case](raw)
        raw.write(os.path.join(folder, "extract", case + ".zip"))


if __name__ == "__main__":
    main()
