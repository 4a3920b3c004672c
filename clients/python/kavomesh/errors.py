"""The one exception family of the client: every failure raises KavoError."""

from __future__ import annotations

from typing import Optional

import grpc

# Codes a server ends a stream with on purpose, after looking at the request:
# its answer, not a failure of the transport.
_STREAM_REFUSALS = frozenset(
    {
        grpc.StatusCode.INVALID_ARGUMENT,
        grpc.StatusCode.NOT_FOUND,
        grpc.StatusCode.ALREADY_EXISTS,
        grpc.StatusCode.FAILED_PRECONDITION,
        grpc.StatusCode.ABORTED,
        grpc.StatusCode.OUT_OF_RANGE,
    }
)

# A few words for the transport failures a user meets most often.
_TRANSPORT_SUMMARY = {
    grpc.StatusCode.UNAVAILABLE: "server unreachable",
    grpc.StatusCode.DEADLINE_EXCEEDED: "no answer before the deadline",
    grpc.StatusCode.UNIMPLEMENTED: "the server does not implement this call",
    grpc.StatusCode.CANCELLED: "call cancelled",
}


class KavoError(Exception):
    """A call that failed.

    Attributes:
        call: the RPC method that failed (``"JoinSession"``), or ``""`` for a
            failure before any call (an unreadable certificate file).
        code: the gRPC status code that ended the call, or ``None`` when the
            call completed and the server refused in its answer.
        message: the server's own error text (``"Session not found"``, a
            join refusal, ...) or the transport's detail.
    """

    def __init__(
        self,
        call: str,
        message: str,
        code: Optional[grpc.StatusCode] = None,
        text: Optional[str] = None,
    ) -> None:
        super().__init__(text if text is not None else message)
        self.call = call
        self.code = code
        self.message = message


class RefusedError(KavoError):
    """The server answered and refused: ``success`` false in a unary answer
    or a publish stream's answer (``code`` is then ``None``), or a stream
    ended by the server with a refusal status such as NOT_FOUND,
    FAILED_PRECONDITION or ABORTED (kept in ``code``)."""

    def __init__(
        self, call: str, message: str, code: Optional[grpc.StatusCode] = None
    ) -> None:
        shown = message or "(no error text)"
        if code is None:
            text = f"{call} refused by the server: {shown}"
        else:
            text = f"{call} ended by the server ({code.name}): {shown}"
        super().__init__(call, message, code, text)


class TransportError(KavoError):
    """The call did not complete: server unreachable, deadline passed, the
    token refused (UNAUTHENTICATED, PERMISSION_DENIED), ... ``code`` says
    which."""

    def __init__(self, call: str, code: grpc.StatusCode, detail: str) -> None:
        summary = _TRANSPORT_SUMMARY.get(code, "transport failure")
        text = f"{call}: {summary} ({code.name}"
        text += f": {detail})" if detail else ")"
        super().__init__(call, detail, code, text)


def rpc_failure(call: str, error: grpc.RpcError) -> KavoError:
    """The KavoError of a unary call that ended with a non-OK status."""
    return TransportError(call, _code_of(error), _details_of(error))


def stream_end(
    call: str, code: grpc.StatusCode, details: str
) -> Optional[KavoError]:
    """The KavoError of a stream that ended with ``code``, or None for OK."""
    if code == grpc.StatusCode.OK:
        return None
    if code in _STREAM_REFUSALS:
        return RefusedError(call, details, code)
    return TransportError(call, code, details)


def stream_failure(call: str, error: grpc.RpcError) -> Optional[KavoError]:
    """The KavoError of a stream that raised ``error``."""
    return stream_end(call, _code_of(error), _details_of(error))


def _code_of(error: grpc.RpcError) -> grpc.StatusCode:
    code = getattr(error, "code", None)
    return code() if callable(code) else grpc.StatusCode.UNKNOWN


def _details_of(error: grpc.RpcError) -> str:
    details = getattr(error, "details", None)
    return (details() if callable(details) else "") or ""
