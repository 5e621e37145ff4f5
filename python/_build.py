"""The package's build backend (PEP 517), in the tree so that `pip install ./python` needs nothing
from an index: no setuptools and no wheel, whose Debian builds serve Debian's own Python only. The
package is pure Python, so its wheel is the module's files, the metadata that pyproject.toml's
[project] table gives, the licence and the record of hashes; the source archive is the folder.
"""
import base64
import hashlib
import io
import os
import re
import tarfile
import zipfile

HERE = os.path.dirname(os.path.abspath(__file__))
PACKAGE = "sntpclient"


def _project():
    """pyproject.toml's [project] table: the standard library's TOML reader where there is one
    (3.11), else the few forms this file uses (texts, lists of texts, a table of one text)."""
    with open(os.path.join(HERE, "pyproject.toml"), "rb") as f:
        raw = f.read()
    try:
        import tomllib
        return tomllib.loads(raw.decode("utf-8"))["project"]
    except ImportError:
        pass
    text = raw.decode("utf-8")
    table = re.search(r"^\[project\]\n(.*?)(?=^\[|\Z)", text, re.S | re.M).group(1)
    project = {}
    for key, value in re.findall(r"^([\w-]+)\s*=\s*(\[.*?\]|\{.*?\}|\".*?\")", table, re.S | re.M):
        if value.startswith("["):
            project[key] = re.findall(r"\"(.*?)\"", value)
        elif value.startswith("{"):
            project[key] = dict(re.findall(r"(\w+)\s*=\s*\"(.*?)\"", value))
        else:
            project[key] = value[1:-1]
    return project


def _metadata():
    p = _project()
    lines = ["Metadata-Version: 2.1", f"Name: {p['name']}", f"Version: {p['version']}",
             f"Summary: {p['description']}", f"License: {p['license']['text']}",
             f"Requires-Python: {p['requires-python']}"]
    lines += [f"Classifier: {c}" for c in p.get("classifiers", [])]
    lines += ["License-File: LICENSE", "Description-Content-Type: text/markdown", ""]
    with open(os.path.join(HERE, p["readme"]), encoding="utf-8") as f:
        return p, "\n".join(lines) + "\n" + f.read()


def _files():
    """The module's files: its folder's Python files and its type marker."""
    folder = os.path.join(HERE, PACKAGE)
    return sorted(f"{PACKAGE}/{name}" for name in os.listdir(folder)
                  if name.endswith(".py") or name == "py.typed")


def _digest(data):
    return "sha256=" + base64.urlsafe_b64encode(hashlib.sha256(data).digest()).rstrip(b"=").decode()


def build_wheel(wheel_directory, config_settings=None, metadata_directory=None):
    project, metadata = _metadata()
    name = f"{project['name']}-{project['version']}"
    info = f"{name}.dist-info"
    contents = [(path, open(os.path.join(HERE, path), "rb").read()) for path in _files()]
    contents += [
        (f"{info}/METADATA", metadata.encode("utf-8")),
        (f"{info}/WHEEL", b"Wheel-Version: 1.0\nGenerator: sntpclient _build\n"
                          b"Root-Is-Purelib: true\nTag: py3-none-any\n"),
        (f"{info}/top_level.txt", f"{PACKAGE}\n".encode()),
        (f"{info}/LICENSE", open(os.path.join(HERE, "LICENSE"), "rb").read()),
    ]
    record = "".join(f"{path},{_digest(data)},{len(data)}\n" for path, data in contents)
    record += f"{info}/RECORD,,\n"
    filename = f"{name}-py3-none-any.whl"
    with zipfile.ZipFile(os.path.join(wheel_directory, filename), "w",
                         zipfile.ZIP_DEFLATED) as wheel:
        for path, data in contents + [(f"{info}/RECORD", record.encode())]:
            entry = zipfile.ZipInfo(path, date_time=(2026, 1, 1, 0, 0, 0))
            entry.external_attr = 0o644 << 16
            entry.compress_type = zipfile.ZIP_DEFLATED
            wheel.writestr(entry, data)
    return filename


def build_sdist(sdist_directory, config_settings=None):
    project, metadata = _metadata()
    name = f"{project['name']}-{project['version']}"
    filename = f"{name}.tar.gz"
    paths = _files() + ["pyproject.toml", "_build.py", "README.md", "LICENSE"]
    paths += sorted(f"tests/{n}" for n in os.listdir(os.path.join(HERE, "tests"))
                    if n.endswith(".py"))
    with tarfile.open(os.path.join(sdist_directory, filename), "w:gz", format=tarfile.PAX_FORMAT) as tar:
        for path in paths:
            tar.add(os.path.join(HERE, path), arcname=f"{name}/{path}")
        info = tarfile.TarInfo(f"{name}/PKG-INFO")
        data = metadata.encode("utf-8")
        info.size = len(data)
        tar.addfile(info, io.BytesIO(data))
    return filename


def get_requires_for_build_wheel(config_settings=None):
    return []


def get_requires_for_build_sdist(config_settings=None):
    return []
