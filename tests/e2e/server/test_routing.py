"""Routing and the Docker error form over the Unix socket."""

import json

import pytest


def body(raw):
    return json.loads(raw)


def test_unknown_path_answers_404_in_docker_form(shared_keelbridge):
    for method, path in [("GET", "/no/such/path"), ("HEAD", "/info"), ("PATCH", "/containers/x/update"),
                         ("GET", "/v1/containers/json"), ("GET", "/containers/json/")]:
        status, headers, raw = shared_keelbridge.request(method, path)
        assert status == 404, (method, path)
        if method == "HEAD":
            continue
        assert headers["Content-Type"].startswith("application/json")
        b = body(raw)
        assert b["error"] is True
        assert isinstance(b["message"], str) and b["message"]
        assert b["reason"] == b["message"]


@pytest.mark.parametrize("path", ["/plugins/x/json", "/v1.43/plugins/x/json", "/v1.51/plugins/x/json"])
def test_versioned_and_unversioned_paths_reach_the_same_route(shared_keelbridge, path):
    status, _, raw = shared_keelbridge.request("GET", path)
    assert status == 404
    assert body(raw)["message"] == 'plugin "x" not found'


@pytest.mark.parametrize("method,path,status,message", [
    ("POST", "/session", 500, "Interactive session is not supported in Apple container"),
    ("POST", "/v1.41/swarm/init", 500, "Swarm is not supported in Apple container"),
    ("GET", "/services/x/logs", 500, "Swarm is not supported in Apple container"),
    ("POST", "/containers/x/pause", 500, "Pausing container is not supported in Apple container"),
    ("POST", "/containers/x/unpause", 500,
     "Method POST to /containers/{id}/unpause is not implemented by keelbridge at the moment"),
    ("DELETE", "/plugins/x", 500, "Method DELETE to /plugins/{name} is not implemented by keelbridge at the moment"),
    ("GET", "/plugins/privileges", 500,
     "Method GET to /plugins/privileges is not implemented by keelbridge at the moment"),
    ("POST", "/commit", 500, "Method POST to /commit is not implemented by keelbridge at the moment"),
    ("POST", "/networks/n/connect", 501, "network connect/disconnect is not supported by Apple container: cannot "
                                         "attach a network to a container after it was created"),
])
def test_fixed_answers(shared_keelbridge, method, path, status, message):
    got, headers, raw = shared_keelbridge.request(method, path)
    assert got == status
    assert headers["Content-Type"].startswith("application/json")
    assert body(raw)["message"] == message
