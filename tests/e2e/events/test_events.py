"""docker events and the SDK's event stream: changes made behind the server's back, the
`until` bound and a client that closes its stream."""

import threading
import time

from events_support import EventReader


def test_docker_events_sees_containers_changed_on_the_host_service(stack):
    reader = EventReader(stack)
    try:
        time.sleep(1)
        stack.probe("create", "--id", "behind-back", "--", "sleep", "60")
        stack.tool("ostrel-node", "start", "behind-back")
        started = reader.wait_for(lambda e: e.get("Action") == "start"
                                  and e.get("Actor", {}).get("Attributes", {}).get("name") == "behind-back")
        assert started[0]["Type"] == "container"
        assert started[0]["scope"] == "local"
        stack.tool("ostrel-node", "stop", "behind-back")
        reader.wait_for(lambda e: e.get("Action") == "die"
                        and e.get("Actor", {}).get("Attributes", {}).get("name") == "behind-back")
    finally:
        reader.stop()


def test_sdk_events_until_in_the_past_ends_at_once(stack):
    client = stack.sdk()
    started = time.monotonic()
    events = list(client.events(until=int(time.time()) - 5, decode=True))
    assert events == []
    assert time.monotonic() - started < 10


def test_sdk_events_until_soon_ends_after_the_bound(stack):
    client = stack.sdk()
    started = time.monotonic()
    list(client.events(until=int(time.time()) + 2, decode=True))
    assert 0.5 < time.monotonic() - started < 15


def test_sdk_event_stream_closed_from_another_thread(stack):
    client = stack.sdk()
    stream = client.events(decode=True)
    received = []
    reader = threading.Thread(target=lambda: received.extend(stream), daemon=True)
    reader.start()
    stack.probe("create", "--id", "sdk-stream", "--", "sleep", "60")
    stack.tool("ostrel-node", "start", "sdk-stream")
    deadline = time.monotonic() + 30
    while time.monotonic() < deadline and not any(
            e.get("Actor", {}).get("Attributes", {}).get("name") == "sdk-stream" for e in list(received)):
        time.sleep(0.1)
    stream.close()
    reader.join(10)
    assert not reader.is_alive()
    assert any(e["Action"] == "start" for e in received)
    stack.tool("ostrel-node", "stop", "sdk-stream")
    # The server stays responsive after the client went away.
    assert client.ping() is True
