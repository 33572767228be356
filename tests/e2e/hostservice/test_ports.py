import socket
import urllib.request

from conftest import wait_until

HTTPD = "mkdir -p /www && echo served-by-$(hostname) > /www/index.html && exec httpd -f -p 8080 -h /www"


def free_ports(count):
    """`count` consecutive loopback ports that are free now."""
    for _ in range(100):
        with socket.socket() as s:
            s.bind(("127.0.0.1", 0))
            first = s.getsockname()[1]
        if first + count > 65535:
            continue
        try:
            holders = []
            for port in range(first, first + count):
                h = socket.socket()
                holders.append(h)
                h.bind(("127.0.0.1", port))
            return first
        except OSError:
            continue
        finally:
            for h in holders:
                h.close()
    raise AssertionError("no free ports")


def fetch(port):
    try:
        with urllib.request.urlopen(f"http://127.0.0.1:{port}/", timeout=2) as response:
            return response.read().decode()
    except OSError:
        return None


def refused(port):
    with socket.socket() as s:
        return s.connect_ex(("127.0.0.1", port)) != 0


def test_published_port_answers_through_loopback_while_the_container_runs(host):
    port = free_ports(1)
    assert "created" in host.probe("create", "--id", "web1", "--network", "default",
                                   "--publish", f"127.0.0.1:{port}:8080/tcp", "--", "sh", "-c", HTTPD)
    assert refused(port)  # created, not started: nothing listens yet
    assert "started" in host.probe("start", "--id", "web1")
    assert wait_until(lambda: fetch(port) == "served-by-web1\n"), fetch(port)

    # In use by this run: another container cannot take it, and says why.
    assert "created" in host.probe("create", "--id", "web2", "--network", "default",
                                   "--publish", f"127.0.0.1:{port}:8080/tcp", "--", "sh", "-c", HTTPD)
    clash = host.probe("start", "--id", "web2")
    assert clash["error"]["message"] == f"Bind for 127.0.0.1:{port} failed: port is already allocated", clash

    # Stopped: the port is free at once and the other container can have it.
    assert "stopped" in host.probe("stop", "--id", "web1")
    assert refused(port)
    assert "started" in host.probe("start", "--id", "web2")
    assert wait_until(lambda: fetch(port) == "served-by-web2\n"), fetch(port)

    # A run that ends by itself lets its ports go too, and the next run binds them again.
    assert "killed" in host.probe("kill", "--id", "web2", "--signal", "")
    assert host.probe("wait", "--id", "web2")["exit"] == 137
    assert wait_until(lambda: refused(port))
    assert "started" in host.probe("start", "--id", "web2")
    assert wait_until(lambda: fetch(port) == "served-by-web2\n")
    for id in ("web1", "web2"):
        assert "deleted" in host.probe("delete", "--id", id)
    assert wait_until(lambda: refused(port))


def test_every_port_of_a_range_reaches_its_own_container_port(host):
    first = free_ports(2)
    script = ("mkdir -p /a /b && echo a > /a/index.html && echo b > /b/index.html && "
              "httpd -p 8080 -h /a && exec httpd -f -p 8081 -h /b")
    assert "created" in host.probe("create", "--id", "range1", "--network", "default",
                                   "--publish", f"127.0.0.1:{first}:8080/tcp/2", "--", "sh", "-c", script)
    assert "started" in host.probe("start", "--id", "range1")
    assert wait_until(lambda: (fetch(first), fetch(first + 1)) == ("a\n", "b\n")), (fetch(first), fetch(first + 1))
    assert "deleted" in host.probe("delete", "--id", "range1")


def test_kill_takes_real_time_signals_and_an_empty_signal(host):
    # The trap (on signal 37, RTMIN+3) reports the signal it got, then the shell ends.
    script = "trap 'echo got-rt; exit 7' 37; echo ready; while true; do sleep 0.1; done"
    assert "created" in host.probe("create", "--id", "sig1", "--", "sh", "-c", script)
    assert "started" in host.probe("start", "--id", "sig1")
    assert wait_until(lambda: "ready" in host.probe("logs", "--id", "sig1")["log"])
    assert "killed" in host.probe("kill", "--id", "sig1", "--signal", "RTMIN+3")
    assert host.probe("wait", "--id", "sig1")["exit"] == 7
    assert "got-rt" in host.probe("logs", "--id", "sig1")["log"]
    bad = host.probe("kill", "--id", "sig1", "--signal", "NOPE")
    assert bad["error"]["code"] == "invalidArgument", bad
    assert "deleted" in host.probe("delete", "--id", "sig1")
