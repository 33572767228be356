"""Log driver and options: what inspect shows for each way a client sets them, across a restart
of the container and of the server; unknown drivers refused; no logs to read with "none"."""

import pytest

from lifecycle_support import IMAGE

DEFAULT = {"Type": "json-file", "Config": {}}

CLI_CASES = [
    pytest.param([], DEFAULT, id="default"),
    pytest.param(["--log-opt", "max-file=3", "--log-opt", "max-size=1m"],
                 {"Type": "json-file", "Config": {"max-file": "3", "max-size": "1m"}}, id="json-file-options"),
    pytest.param(["--log-driver", "none"], {"Type": "none", "Config": {}}, id="none"),
    pytest.param(["--log-driver", "syslog", "--log-opt", "tag=web"], {"Type": "syslog", "Config": {"tag": "web"}},
                 id="syslog"),
]


@pytest.mark.parametrize("options, shown", CLI_CASES)
def test_cli_log_settings_show_in_inspect(stack, options, shown):
    stack.ok("create", "--name", "logcfg", *options, IMAGE, "true")
    try:
        assert stack.inspect("logcfg")["HostConfig"]["LogConfig"] == shown
    finally:
        stack.docker("rm", "-f", "logcfg")


def test_log_settings_outlive_restarts_of_the_container_and_the_server(stack):
    shown = {"Type": "json-file", "Config": {"max-file": "3"}}
    stack.ok("run", "-d", "--name", "logkept", "--log-opt", "max-file=3", IMAGE, "sleep", "60")
    try:
        stack.ok("restart", "-t", "1", "logkept")
        assert stack.inspect("logkept")["HostConfig"]["LogConfig"] == shown
        stack.server.stop()
        stack.start_server()
        assert stack.inspect("logkept")["HostConfig"]["LogConfig"] == shown
    finally:
        stack.docker("rm", "-f", "logkept")


def test_unknown_driver_is_refused(stack):
    import docker
    refused = stack.docker("create", "--name", "logbad", "--log-driver", "asdf", IMAGE, "true")
    assert refused.returncode != 0
    assert "logger: no log driver named 'asdf' is registered" in refused.stderr
    assert stack.docker("inspect", "logbad").returncode != 0
    with pytest.raises(docker.errors.APIError) as error:
        stack.sdk().containers.create(IMAGE, "true", log_config=docker.types.LogConfig(type="asdf"))
    assert error.value.status_code == 400


def test_driver_none_has_no_logs_to_read(stack):
    import docker
    stack.ok("run", "--name", "lognone", "--log-driver", "none", IMAGE, "echo", "hello")
    try:
        logs = stack.docker("logs", "lognone")
        assert logs.returncode != 0 and "configured logging driver does not support reading" in logs.stderr
    finally:
        stack.docker("rm", "-f", "lognone")
    client = stack.sdk()
    none = docker.types.LogConfig(type="none")
    assert client.containers.run(IMAGE, "echo hello", log_config=none, remove=True) is None
    kept = docker.types.LogConfig(type="json-file", config={"max-file": "2"})
    assert client.containers.run(IMAGE, "echo hello", log_config=kept, remove=True) == b"hello\n"
