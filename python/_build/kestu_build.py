"""A PEP 517 build backend for the kestu package, standard library only.

The wheel holds the ``kestu`` package and a copy of the repository's error
catalogue (docs/errors.md) as ``kestu/data/errors.md``, so an installed
package explains codes without the repository beside it.
"""

import base64
import hashlib
import io
import os
import tarfile
import zipfile

NAME = "kestu"
VERSION = "0.1.0"
HERE = os.path.dirname(os.path.dirname(os.path.abspath(__file__)))
CATALOGUE = os.path.join(HERE, "..", "docs", "errors.md")
TAG = "py3-none-any"


def _metadata():
    with open(os.path.join(HERE, "README.md"), encoding="utf-8") as f:
        readme = f.read()
    return (
        "Metadata-Version: 2.1\n"
        "Name: %s\n"
        "Version: %s\n"
        "Summary: Check and run Kestu agent programs through kestu-runner\n"
        "Requires-Python: >=3.9\n"
        "Description-Content-Type: text/markdown\n"
        "\n%s" % (NAME, VERSION, readme)
    )


def _package_files():
    """(archive name, bytes) of every file the package ships."""
    root = os.path.join(HERE, NAME)
    for folder, dirs, names in os.walk(root):
        dirs[:] = sorted(d for d in dirs if d != "__pycache__")
        for name in sorted(names):
            if name.endswith((".pyc", ".pyo")):
                continue
            path = os.path.join(folder, name)
            rel = os.path.relpath(path, HERE).replace(os.sep, "/")
            if rel == NAME + "/data/errors.md":
                continue  # the build's own copy comes from docs/
            with open(path, "rb") as f:
                yield rel, f.read()
    if os.path.isfile(CATALOGUE):
        with open(CATALOGUE, "rb") as f:
            yield NAME + "/data/errors.md", f.read()


def _record_line(name, data):
    digest = base64.urlsafe_b64encode(hashlib.sha256(data).digest()).rstrip(b"=").decode()
    return "%s,sha256=%s,%d" % (name, digest, len(data))


def _write_wheel(wheel_directory, files):
    dist_info = "%s-%s.dist-info" % (NAME, VERSION)
    wheel_name = "%s-%s-%s.whl" % (NAME, VERSION, TAG)
    files = list(files)
    files.append((dist_info + "/METADATA", _metadata().encode("utf-8")))
    files.append(
        (
            dist_info + "/WHEEL",
            ("Wheel-Version: 1.0\nGenerator: kestu_build\nRoot-Is-Purelib: true\nTag: %s\n" % TAG).encode(),
        )
    )
    record = [_record_line(n, d) for n, d in files] + [dist_info + "/RECORD,,"]
    files.append((dist_info + "/RECORD", ("\n".join(record) + "\n").encode()))
    with zipfile.ZipFile(os.path.join(wheel_directory, wheel_name), "w", zipfile.ZIP_DEFLATED) as z:
        for name, data in files:
            info = zipfile.ZipInfo(name, date_time=(2020, 1, 1, 0, 0, 0))
            info.external_attr = 0o644 << 16
            info.compress_type = zipfile.ZIP_DEFLATED
            z.writestr(info, data)
    return wheel_name


def get_requires_for_build_wheel(config_settings=None):
    return []


def get_requires_for_build_sdist(config_settings=None):
    return []


def get_requires_for_build_editable(config_settings=None):
    return []


def build_wheel(wheel_directory, config_settings=None, metadata_directory=None):
    return _write_wheel(wheel_directory, _package_files())


def build_editable(wheel_directory, config_settings=None, metadata_directory=None):
    # The editable wheel only puts the source folder on the path.
    return _write_wheel(wheel_directory, [("_kestu_editable.pth", (HERE + "\n").encode())])


def build_sdist(sdist_directory, config_settings=None):
    base = "%s-%s" % (NAME, VERSION)
    name = base + ".tar.gz"
    with tarfile.open(os.path.join(sdist_directory, name), "w:gz") as tar:

        def add(rel, data):
            info = tarfile.TarInfo(base + "/" + rel)
            info.size = len(data)
            info.mode = 0o644
            tar.addfile(info, io.BytesIO(data))

        for rel in ("pyproject.toml", "README.md", "_build/kestu_build.py"):
            with open(os.path.join(HERE, rel), "rb") as f:
                add(rel, f.read())
        for rel, data in _package_files():
            add(rel, data)
        add("PKG-INFO", _metadata().encode("utf-8"))
    return name
