"""The Python client of the KavoMesh relay.

    import kavomesh
    from kavomesh import kavomesh_pb2 as pb

    with kavomesh.Client("127.0.0.1:50351", session_id=7, client_name="arm") as client:
        client.join(publish_channels=[1], subscribe_channels=[2], update_rate_hz=100)
        client.publish(1, pb.DataFrame(sequence=1))
        for delivery in client.subscribe(2):
            print(delivery.channel_id, delivery.frame.sequence)

The generated messages are in ``kavomesh.kavomesh_pb2`` (frames, requests,
answers), ``kavomesh.kavomesh_admin_pb2`` (the operators' messages) and
their service stubs in the matching ``*_pb2_grpc`` modules.
"""

from . import kavomesh_admin_pb2, kavomesh_pb2, kavomesh_stream_pb2
from ._requests import JOIN_PARAMETERS, NOT_JOINED, Delivery, Polled
from .client import SESSION_METADATA_KEY, Client
from .errors import KavoError, RefusedError, TransportError
from .publish_stream import PublishStream
from .subscription import Subscription, Watch

__version__ = "0.1.0"

__all__ = [
    "Client",
    "Delivery",
    "JOIN_PARAMETERS",
    "KavoError",
    "NOT_JOINED",
    "Polled",
    "PublishStream",
    "RefusedError",
    "SESSION_METADATA_KEY",
    "Subscription",
    "TransportError",
    "Watch",
    "kavomesh_admin_pb2",
    "kavomesh_pb2",
    "kavomesh_stream_pb2",
]
