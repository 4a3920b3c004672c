"""Fixtures of the client's tests: the real kavomesh-server on a free
loopback port, unique session ids, certificates made with openssl."""

from __future__ import annotations

import hashlib
import itertools
import json
import os
import pathlib
import socket
import subprocess
import sys
import threading
import time
from typing import Callable, Dict, Iterator, List, Optional

import pytest

PACKAGE_DIR = pathlib.Path(__file__).resolve().parents[1]
REPO_DIR = PACKAGE_DIR.parents[1]
sys.path.insert(0, str(PACKAGE_DIR))

STARTED_LINE = "✅ KavoMesh gRPC server started successfully on"
# Generous: a loaded machine may take long to start a process.
DEADLINE_S = 60.0


def server_binary() -> pathlib.Path:
    """The server under test: $KAVO_SERVER_BIN, else the release build."""
    path = pathlib.Path(
        os.environ.get("KAVO_SERVER_BIN")
        or REPO_DIR / "build" / "release" / "kavomesh-server"
    )
    if not path.is_file():
        pytest.fail(
            f"no server binary at {path}: build it (scripts/build.sh release "
            "kavomesh-server) or set KAVO_SERVER_BIN"
        )
    return path


def free_loopback_port() -> int:
    with socket.socket() as probe:
        probe.bind(("127.0.0.1", 0))
        return probe.getsockname()[1]


def wait_until(condition: Callable[[], bool], what: str, deadline_s: float = DEADLINE_S) -> None:
    """Polls ``condition`` until it holds; fails the test naming ``what``."""
    end = time.monotonic() + deadline_s
    while not condition():
        if time.monotonic() > end:
            pytest.fail(f"timed out waiting for {what}")
        time.sleep(0.01)


class KavoServer:
    """One kavomesh-server process listening on 127.0.0.1:port with the
    given extra configuration sections; its output is kept."""

    def __init__(self, workdir: pathlib.Path, sections: Optional[Dict] = None,
                 port: Optional[int] = None) -> None:
        self.workdir = workdir
        self.sections = sections or {}
        self.port = port or free_loopback_port()
        self.target = f"127.0.0.1:{self.port}"
        self.lines: List[str] = []
        self._process: Optional[subprocess.Popen] = None
        self._reader: Optional[threading.Thread] = None

    def start(self) -> "KavoServer":
        config = {"server": {"grpc_host": "127.0.0.1", "grpc_port": self.port}}
        config.update(self.sections)
        config_path = self.workdir / "kavo_config.json"
        config_path.write_text(json.dumps(config))
        env = dict(os.environ, HOME=str(self.workdir / "home"))
        env.pop("KAVO_CONFIG_FILE", None)
        self.lines = []
        self._process = subprocess.Popen(
            [str(server_binary()), "--config", str(config_path)],
            cwd=self.workdir,
            env=env,
            stdout=subprocess.PIPE,
            stderr=subprocess.STDOUT,
            text=True,
            errors="replace",
        )
        self._reader = threading.Thread(target=self._read_output, daemon=True)
        self._reader.start()
        wait_until(
            lambda: any(STARTED_LINE in line for line in self.lines)
            or self._process.poll() is not None,
            "the server to start",
        )
        if self._process.poll() is not None:
            pytest.fail("the server did not start:\n" + "".join(self.lines))
        return self

    def stop(self) -> None:
        """Ends the process this object started and waits for it."""
        if self._process is None:
            return
        if self._process.poll() is None:
            self._process.terminate()
            try:
                self._process.wait(timeout=DEADLINE_S)
            except subprocess.TimeoutExpired:
                self._process.kill()
                self._process.wait()
        if self._reader is not None:
            self._reader.join()
        self._process = None

    def restart(self) -> None:
        """Stops and starts again on the same port: every session is lost."""
        self.stop()
        self.start()

    def output(self) -> str:
        return "".join(self.lines)

    def _read_output(self) -> None:
        assert self._process is not None and self._process.stdout is not None
        for line in self._process.stdout:
            self.lines.append(line)


@pytest.fixture(scope="session")
def server(tmp_path_factory: pytest.TempPathFactory) -> Iterator[KavoServer]:
    """A plain server shared by the tests; each uses sessions of its own."""
    running = KavoServer(tmp_path_factory.mktemp("server")).start()
    yield running
    running.stop()


@pytest.fixture
def fresh_server(tmp_path: pathlib.Path) -> Iterator[Callable[..., KavoServer]]:
    """Starts servers of the test's own (extra sections as keywords); stops
    them at the end."""
    started: List[KavoServer] = []

    def start(**sections: Dict) -> KavoServer:
        workdir = tmp_path / f"server{len(started)}"
        workdir.mkdir()
        running = KavoServer(workdir, sections).start()
        started.append(running)
        return running

    yield start
    for running in started:
        running.stop()


_session_ids = itertools.count(1000)


@pytest.fixture
def session_id() -> int:
    """A session id no other test of this run uses."""
    return next(_session_ids)


def token_entry(token: str, sessions, clients, admin: bool) -> Dict:
    """One entry of a tokens file: the token's SHA-256 and its scope."""
    return {
        "sha256": hashlib.sha256(token.encode()).hexdigest(),
        "sessions": sessions,
        "clients": clients,
        "admin": admin,
    }


class Certificates:
    """A CA, a server certificate for 127.0.0.1 signed by it, a client
    certificate signed by it, made with openssl in ``directory``."""

    def __init__(self, directory: pathlib.Path) -> None:
        self.directory = directory
        self._make_ca("ca")
        self._make_signed("server", "/CN=127.0.0.1",
                          ["-addext", "subjectAltName=IP:127.0.0.1,DNS:localhost"])
        self._make_signed("client", "/CN=arm", [])

    def path(self, name: str) -> str:
        return str(self.directory / name)

    def _openssl(self, *args: str) -> None:
        result = subprocess.run(["/usr/bin/openssl", *args], cwd=self.directory,
                                capture_output=True, text=True)
        if result.returncode != 0:
            pytest.fail(f"openssl {' '.join(args)}: {result.stderr}")

    def _make_ca(self, name: str) -> None:
        self._openssl("req", "-x509", "-newkey", "rsa:2048", "-nodes", "-days", "2",
                      "-subj", f"/CN={name}", "-keyout", f"{name}.key", "-out", f"{name}.pem")

    def _make_signed(self, name: str, subject: str, extensions: List[str]) -> None:
        self._openssl("req", "-newkey", "rsa:2048", "-nodes", "-subj", subject,
                      *extensions, "-keyout", f"{name}.key", "-out", f"{name}.csr")
        self._openssl("x509", "-req", "-in", f"{name}.csr", "-CA", "ca.pem",
                      "-CAkey", "ca.key", "-CAcreateserial", "-days", "2",
                      "-copy_extensions", "copy", "-out", f"{name}.pem")


@pytest.fixture(scope="module")
def certificates(tmp_path_factory: pytest.TempPathFactory) -> Certificates:
    return Certificates(tmp_path_factory.mktemp("certificates"))
