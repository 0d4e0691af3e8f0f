"""Downloads one source distribution from the package index that pip uses.

    python3 tools/pypi_sdist.py NAME VERSION DEST_DIR

Prints the path of the downloaded file, whose sha256 has been checked
against the one the index lists, and writes that sha256 beside it
(FILE.sha256) so that a cached copy can be checked again later.

Why not `pip download --no-binary :all:`: for a source distribution pip
prepares its metadata first, which for a meson-built package means
installing its build requirements (numpy, meson-python, ...) from source and
configuring the build; that takes minutes or fails on a machine without a
full toolchain for them. The index's own listing (PEP 503 / PEP 691 simple
API) names the file and its sha256 without building anything.

The index is the one pip itself is configured with (PIP_INDEX_URL, `pip
config`, or pip's built-in default), and so are its certificate bundle and
timeout; no other host is contacted except where the index's listing points.
"""

import hashlib
import html.parser
import json
import os
import ssl
import subprocess
import sys
import urllib.parse
import urllib.request


def fail(message):
    sys.stderr.write(message + "\n")
    sys.exit(1)


def pip_config():
    """pip's configured values, as `pip config list` shows them."""
    try:
        out = subprocess.run([sys.executable, "-m", "pip", "config", "list"],
                             capture_output=True, text=True, timeout=60)
    except (OSError, subprocess.TimeoutExpired) as e:
        fail("cannot run pip (%s); install pip for %s" % (e, sys.executable))
    if out.returncode != 0:
        fail("pip is not available for %s (python3 -m pip failed: %s)"
             % (sys.executable, out.stderr.strip()[:300]))
    values = {}
    for line in out.stdout.splitlines():
        key, sep, value = line.partition("=")
        if sep:
            values[key.strip()] = value.strip().strip("'\"")
    return values


def setting(config, name):
    # Same precedence as pip: environment, then the download command's own
    # section, then the global section.
    for key in (":env:." + name, "download." + name, "global." + name):
        if config.get(key):
            return config[key]
    return None


def default_index():
    try:
        from pip._internal.models.index import PyPI
        return PyPI.simple_url
    except Exception as e:  # pip's layout is not a public API
        fail("pip names no index and its default cannot be read (%s); set "
             "PIP_INDEX_URL" % e)


def ssl_context(config):
    cert = setting(config, "cert")
    return ssl.create_default_context(cafile=cert) if cert else ssl.create_default_context()


class LinkParser(html.parser.HTMLParser):
    """The <a href> links of a PEP 503 simple page."""

    def __init__(self):
        super().__init__()
        self.links = []

    def handle_starttag(self, tag, attrs):
        if tag == "a":
            href = dict(attrs).get("href")
            if href:
                self.links.append(href)


def listed_files(page_url, context, timeout):
    """[(filename, absolute url, sha256 or None)] from the index page."""
    request = urllib.request.Request(page_url, headers={
        "Accept": "application/vnd.pypi.simple.v1+json, text/html;q=0.1"})
    with urllib.request.urlopen(request, context=context, timeout=timeout) as r:
        kind = r.headers.get("Content-Type", "")
        body = r.read().decode("utf-8")
        base = r.geturl()
    files = []
    if "json" in kind:
        for f in json.loads(body).get("files", []):
            files.append((f["filename"], urllib.parse.urljoin(base, f["url"]),
                          f.get("hashes", {}).get("sha256")))
        return files
    parser = LinkParser()
    parser.feed(body)
    for href in parser.links:
        url, _, fragment = urllib.parse.urljoin(base, href).partition("#")
        name = urllib.parse.unquote(url.rsplit("/", 1)[-1])
        digest = fragment[len("sha256="):] if fragment.startswith("sha256=") else None
        files.append((name, url, digest))
    return files


def download(url, target, context, timeout):
    digest = hashlib.sha256()
    partial = target + ".partial"
    with urllib.request.urlopen(url, context=context, timeout=timeout) as r, \
            open(partial, "wb") as out:
        while True:
            chunk = r.read(1 << 16)
            if not chunk:
                break
            digest.update(chunk)
            out.write(chunk)
    return partial, digest.hexdigest()


def main():
    if len(sys.argv) != 4:
        fail(__doc__.strip().splitlines()[2])
    name, version, dest = sys.argv[1:]
    config = pip_config()
    index = setting(config, "index-url") or default_index()
    timeout = float(setting(config, "timeout") or setting(config, "default-timeout") or 60)
    context = ssl_context(config)
    wanted = "%s-%s.tar.gz" % (name, version)
    page = index.rstrip("/") + "/" + name + "/"
    try:
        files = listed_files(page, context, timeout)
    except Exception as e:
        fail("cannot read the index page %s: %s" % (page, e))
    hits = [f for f in files if f[0] == wanted]
    if not hits:
        fail("the index %s lists no %s" % (index, wanted))
    _, url, expected = hits[0]
    if not expected:
        fail("the index lists %s without a sha256; refusing to use it unchecked" % wanted)
    os.makedirs(dest, exist_ok=True)
    target = os.path.join(dest, wanted)
    try:
        partial, got = download(url, target, context, timeout)
    except Exception as e:
        fail("cannot download %s: %s" % (url, e))
    if got != expected:
        os.remove(partial)
        fail("the sha256 of the downloaded %s is %s, not %s as the index lists; "
             "the file was deleted" % (wanted, got, expected))
    os.replace(partial, target)
    with open(target + ".sha256", "w") as f:
        f.write(expected + "\n")
    print(target)


if __name__ == "__main__":
    main()
