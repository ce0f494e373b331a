#!/usr/bin/env python3
"""Copies a tree for the build benchmark, renaming what a Windows volume
cannot hold, so that every tool is measured on the same tree and PELORIN can
take all of it: names with \\ / : * ? " < > | or control characters, names
that are not valid UTF-8, and names that differ from a sibling only in
letter case. Prints how many names it changed.

    build_tree_copy.py SOURCE DESTINATION
"""
import os
import shutil
import sys

BAD = set('\\/:*?"<>|')


def holdable(name):
    try:
        text = name.decode('utf-8')
    except UnicodeDecodeError:
        text = name.decode('utf-8', 'replace')
    text = ''.join('_' if (c in BAD or ord(c) < 32) else c for c in text)
    return text.rstrip(' .') or '_'


def copy(source, destination):
    renamed = 0
    os.mkdir(destination)
    shutil.copystat(source, destination, follow_symlinks=False)
    taken = set()
    for entry in sorted(os.scandir(source), key=lambda e: e.name):
        name = holdable(os.fsencode(entry.name))
        base, n = name, 1
        while name.lower() in taken:
            n += 1
            name = f'{base}~{n}'
        taken.add(name.lower())
        if name != entry.name:
            renamed += 1
        target = os.path.join(destination, name)
        try:
            if entry.is_symlink():
                os.symlink(os.readlink(entry.path), target)
            elif entry.is_dir():
                renamed += copy(entry.path, target)
            elif entry.is_file():
                shutil.copy2(entry.path, target)
        except OSError as error:
            print(f'left out {entry.path}: {error}', file=sys.stderr)
    return renamed


if __name__ == '__main__':
    print(copy(sys.argv[1], sys.argv[2]))
