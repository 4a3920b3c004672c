"""The package as shipped: generated modules in step with proto/, and an
install into a fresh virtual environment over Debian's packages."""

from __future__ import annotations

import filecmp
import os
import pathlib
import shutil
import subprocess
import sys

from conftest import PACKAGE_DIR

GENERATED = sorted(p.name for p in (PACKAGE_DIR / "kavomesh").glob("kavomesh*_pb2*"))


def test_the_generated_modules_match_the_schema(tmp_path):
    assert len(GENERATED) == 9
    subprocess.run([str(PACKAGE_DIR / "generate.sh"), str(tmp_path)], check=True)
    fresh = sorted(p.name for p in tmp_path.iterdir())
    assert fresh == GENERATED
    _, drifted, missing = filecmp.cmpfiles(PACKAGE_DIR / "kavomesh", tmp_path, fresh, shallow=False)
    assert (drifted, missing) == ([], []), \
        "generated modules differ from proto/: run clients/python/generate.sh"


def test_the_package_installs_into_a_fresh_venv_and_talks_to_the_server(tmp_path, server):
    # Built from a copy: an in-tree build would leave build/ and egg-info.
    source = tmp_path / "source"
    shutil.copytree(PACKAGE_DIR, source,
                    ignore=shutil.ignore_patterns("__pycache__", "build", "*.egg-info", "tests"))
    venv = tmp_path / "venv"
    subprocess.run(["/usr/bin/python3", "-m", "venv", "--system-site-packages", str(venv)], check=True)
    python = venv / "bin" / "python"
    environment = {k: v for k, v in os.environ.items() if k not in ("PYTHONPATH", "PIP_INDEX_URL")}
    environment["PIP_DISABLE_PIP_VERSION_CHECK"] = "1"
    subprocess.run([str(python), "-m", "pip", "install", "--no-build-isolation", "--no-index",
                    str(source)], check=True, env=environment, capture_output=True)
    script = (
        "import kavomesh, sys\n"
        "from kavomesh import kavomesh_pb2 as pb\n"
        f"c = kavomesh.Client({server.target!r}, session_id=424242, client_name='venv', timeout=60)\n"
        "print(kavomesh.__file__)\n"
        "print(c.join(publish_channels=[1]).success, c.publish(1, pb.DataFrame(sequence=5)).sequence)\n"
    )
    result = subprocess.run([str(python), "-c", script], cwd=tmp_path, env=environment,
                            capture_output=True, text=True, check=True)
    location, answers = result.stdout.splitlines()
    assert location.startswith(str(venv))
    assert answers == "True 5"
