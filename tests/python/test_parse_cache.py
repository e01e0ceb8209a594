"""Large TOML descriptions parsed once and kept for the user: a kept file gives the description
parsing gives, an edited file is parsed anew, and a kept file that is damaged, foreign or in a
folder others can write is never read (and never an error)."""

import os
import pickle
import subprocess
import sys
import tomllib
from pathlib import Path

import pytest

import Calvora
from Calvora.catalog.version import catalog_hash
from Calvora.description import parse_cache
from Calvora.description import document

EXAMPLES = Path(__file__).resolve().parents[2] / "examples"


@pytest.fixture
def cache(tmp_path, monkeypatch):
    monkeypatch.setenv("XDG_CACHE_HOME", str(tmp_path / "cache"))
    return tmp_path / "cache" / "calvora" / "parsed"


@pytest.fixture(scope="module")
def articles(tmp_path_factory):
    path = tmp_path_factory.mktemp("articles") / "articles.toml"
    subprocess.run([sys.executable, str(EXAMPLES / "generate_articles.py"), str(path), "--articles", "300"],
                   check=True)
    assert path.stat().st_size >= parse_cache.MIN_BYTES
    return path


@pytest.fixture
def parses(monkeypatch):
    """How many times a TOML text was parsed."""
    counted = []
    loads = tomllib.loads
    monkeypatch.setattr(document.tomllib, "loads", lambda text: counted.append(1) or loads(text))
    return counted


def test_a_kept_file_gives_what_parsing_gives(cache, articles, parses, tmp_path):
    first = Calvora.load(articles)
    assert len(parses) == 1 and len(list(cache.glob("*.pickle"))) == 1
    assert oct(cache.stat().st_mode & 0o777) == "0o700"
    again = Calvora.load(articles)
    assert len(parses) == 1
    assert again.description == first.description and catalog_hash(again) == catalog_hash(first)
    # The same bytes elsewhere are the same file; other bytes are parsed anew.
    copy = tmp_path / "copy.toml"
    copy.write_bytes(articles.read_bytes())
    Calvora.load(copy)
    assert len(parses) == 1
    copy.write_bytes(articles.read_bytes().replace(b"unit = ", b"unit =  ", 1).replace(b"= 0.12", b"= 0.13"))
    edited = Calvora.load(copy)
    assert len(parses) == 2 and edited.description != first.description
    assert len(list(cache.glob("*.pickle"))) == 2 and not list(cache.glob(".*"))


def test_small_files_and_errors_are_not_kept(cache, tmp_path, parses):
    Calvora.load(EXAMPLES / "parcel.toml")
    broken = tmp_path / "broken.toml"
    broken.write_text("[products.p]\nentry = 'c'\n" + "# padding\n" * 10_000 + "sources = {\n")
    with pytest.raises(Calvora.DescriptionError, match="malformed TOML"):
        Calvora.load(broken)
    with pytest.raises(Calvora.DescriptionError, match="malformed TOML"):
        Calvora.load(broken)
    assert len(parses) == 3
    assert not cache.exists() or not list(cache.iterdir())


class _Runs:
    def __reduce__(self):
        return (os.system, ("echo ran > " + str(Path(os.environ["XDG_CACHE_HOME"]) / "ran"),))


@pytest.mark.parametrize("damage", ["truncated", "another key", "not tables", "a foreign object", "empty",
                                    "a link", "nested too deep"])
def test_a_kept_file_that_cannot_be_trusted_is_parsed_anew(cache, articles, parses, damage):
    expected = Calvora.load(articles).description
    kept = next(cache.glob("*.pickle"))
    key = kept.name.removesuffix(".pickle").encode() + b"\n"
    body = kept.read_bytes()[len(key):]
    deep: list = []
    for _ in range(200):
        deep = [deep]
    replaced = {"truncated": key + body[: len(body) // 2], "another key": b"0" * 64 + b"\n" + body,
                "not tables": key + pickle.dumps([1, 2]), "a foreign object": key + pickle.dumps({"x": _Runs()}),
                "empty": b"", "nested too deep": key + pickle.dumps({"products": deep})}
    if damage == "a link":
        elsewhere = cache.parent / "elsewhere.pickle"
        elsewhere.write_bytes(kept.read_bytes())
        kept.unlink()
        kept.symlink_to(elsewhere)
    else:
        kept.write_bytes(replaced[damage])
    assert Calvora.load(articles).description == expected
    assert len(parses) == 2 and not (cache.parent.parent / "ran").exists()


@pytest.mark.parametrize("folder", ["others can write it", "a link"])
def test_a_folder_others_can_write_is_not_used(cache, tmp_path, articles, parses, folder):
    parsed = cache
    if folder == "a link":
        (tmp_path / "shared").mkdir(mode=0o700)
        parsed.parent.mkdir(parents=True)
        parsed.symlink_to(tmp_path / "shared")
    else:
        parsed.mkdir(parents=True)
        parsed.chmod(0o777)
    Calvora.load(articles)
    Calvora.load(articles)
    assert len(parses) == 2
    assert not list(parsed.iterdir())


def test_a_file_kept_is_written_whole_under_its_name_only(cache, articles, monkeypatch):
    # A run that fails while writing leaves nothing behind, not a part that a later run reads.
    def failing(*args, **kwargs):
        raise OSError("disk full")

    with monkeypatch.context() as patched:
        patched.setattr(parse_cache.pickle, "dump", failing)
        Calvora.load(articles)
    assert list(cache.iterdir()) == []
    monkeypatch.setattr(parse_cache, "KEEP", 2)
    for k in range(4):  # only the most recent are kept
        copy = cache.parent.parent / f"v{k}.toml"
        copy.write_bytes(articles.read_bytes() + f"# version {k}\n".encode())
        Calvora.load(copy)
    assert len(list(cache.glob("*.pickle"))) == 2 and not list(cache.glob(".*"))


def test_a_part_a_killed_run_left_is_removed_once_stale(cache, articles):
    # A run killed while writing leaves its part; a later run's write removes it once it is old
    # enough that no write can still be under way, and leaves a recent one to its writer.
    cache.mkdir(parents=True, mode=0o700)
    old, recent = cache / ".killed.part", cache / ".writing.part"
    for part in (old, recent):
        part.write_bytes(b"\x80\x05partial")
    hour_ago = old.stat().st_mtime - parse_cache.STALE_PART_SECONDS - 1
    os.utime(old, (hour_ago, hour_ago))
    Calvora.load(articles)
    assert sorted(p.name for p in cache.glob(".*")) == [".writing.part"]
    assert len(list(cache.glob("*.pickle"))) == 1
