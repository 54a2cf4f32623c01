import io
import logging
import os
import re
import subprocess
import sys
import textwrap

import pytest

from tidewell import logging as twlog

LINE = re.compile(r"^\d{4}-\d\d-\d\d \d\d:\d\d:\d\d \| (?P<name>[^|]+) \| (?P<level>\w+) \| (?P<where>[^|]+) \| (?P<msg>.*)$")


def run_fresh(loglevel, body):
    """Run `body` in a new interpreter with LOGLEVEL set (None: unset)."""
    env = dict(os.environ)
    env.pop("LOGLEVEL", None)
    if loglevel is not None:
        env["LOGLEVEL"] = loglevel
    code = "from tidewell.logging import get_logger\n" + textwrap.dedent(body)
    return subprocess.run([sys.executable, "-c", code], env=env, capture_output=True, text=True, timeout=60)


@pytest.mark.parametrize(
    "loglevel, written",
    [(None, ["info"]), ("debug", ["debug", "info"]), ("WARNING", []), ("Info", ["info"])],
)
def test_level_from_environment(loglevel, written):
    proc = run_fresh(loglevel, """
        log = get_logger("tw.env")
        log.debug("debug")
        log.info("info")
    """)
    assert proc.returncode == 0, proc.stderr
    assert proc.stdout == ""
    lines = proc.stderr.splitlines()
    assert [LINE.match(line)["msg"] for line in lines] == written
    for line in lines:
        assert LINE.match(line)["name"] == "tw.env"


@pytest.mark.parametrize("loglevel", ["", "verbose", " INFO", "10"])
def test_unknown_level_fails_at_first_get_logger(loglevel):
    proc = run_fresh(loglevel, """
        import tidewell.logging as m
        print(repr(m.LOGLEVEL))
        try:
            get_logger("tw.bad")
        except ValueError:
            print("ValueError")
    """)
    assert proc.stdout.splitlines() == [repr(loglevel.upper()), "ValueError"]


def test_level_read_once_at_load():
    proc = run_fresh("ERROR", """
        import os
        os.environ["LOGLEVEL"] = "DEBUG"
        log = get_logger("tw.once")
        log.warning("hidden")
        log.error("shown")
    """)
    assert [LINE.match(line)["msg"] for line in proc.stderr.splitlines()] == ["shown"]


@pytest.fixture
def captured(monkeypatch):
    """A logger from get_logger writing into a buffer instead of stderr."""
    stream = io.StringIO()
    monkeypatch.setattr(sys, "stderr", stream)
    monkeypatch.setattr(twlog, "LOGLEVEL", "DEBUG")
    adapter = twlog.get_logger("tidewell.tests.captured")
    return adapter, stream


@pytest.mark.parametrize("extra", ["absent", None, 0, "", {}, []])
def test_falsy_extra_leaves_message(captured, extra):
    adapter, stream = captured
    records = []
    handler = logging.Handler()
    handler.emit = records.append
    adapter.logger.addHandler(handler)
    try:
        if extra == "absent":
            adapter.info("plain")
        else:
            adapter.info("plain", extra=extra)
    finally:
        adapter.logger.removeHandler(handler)
    assert LINE.match(stream.getvalue().strip())["msg"] == "plain"
    assert records[0].getMessage() == "plain"
    assert not hasattr(records[0], "sql")


def test_extra_appended_as_text(captured):
    adapter, stream = captured
    sql = "SELECT\n  MAX(`ts`) AS RESULT\nFROM `db`.`s`.`t`"
    adapter.debug("Executing SQL", extra={"sql": sql})
    adapter.info("Running backtest", extra=42)
    out = stream.getvalue()
    assert out.count("\n") == 2  # the map is written in its repr, newlines escaped
    assert f"| Executing SQL | {{'sql': {sql!r}}}\n" in out
    first = LINE.match(out.splitlines()[0])
    assert first["name"] == "tidewell.tests.captured" and first["level"] == "DEBUG"
    assert out.endswith("| Running backtest | 42\n")


def test_process_contract(captured):
    adapter, _ = captured
    kwargs = {"extra": {"a": 1}, "exc_info": True}
    msg, out = adapter.process("m", kwargs)
    assert (msg, out) == ("m | {'a': 1}", {"exc_info": True})
    assert out is kwargs
    with pytest.raises(TypeError, match=r"Argument 'msg' has incorrect type \(expected str, got int\)"):
        adapter.info(5)
    adapter.logger.setLevel("ERROR")
    adapter.info(5)  # a disabled level never reaches process


def test_handlers_replaced_not_doubled(monkeypatch):
    stream = io.StringIO()
    monkeypatch.setattr(sys, "stderr", stream)
    name = "tidewell.tests.twice"
    stranger = logging.StreamHandler(io.StringIO())
    logging.getLogger(name).addHandler(stranger)
    root_records = []
    root_handler = logging.Handler()
    root_handler.emit = root_records.append
    logging.getLogger().addHandler(root_handler)
    try:
        twlog.get_logger(name)
        adapter = twlog.get_logger(name)
        adapter.warning("once")
    finally:
        logging.getLogger().removeHandler(root_handler)
    logger = logging.getLogger(name)
    assert len(logger.handlers) == 1 and stranger not in logger.handlers
    assert logger.handlers[0].formatter is twlog.CONSOLE_LOG_FORMATTER
    assert logger.propagate is False
    assert stream.getvalue().count("once") == 1
    assert root_records == []


def test_factory_and_module_shape():
    assert twlog.__doc__ == "Logging formatting"
    assert twlog.__all__ == ["get_logger"]
    assert twlog._LoggerAdapter is logging.LoggerAdapter
    assert twlog.CustomAdapter.__bases__ == (logging.LoggerAdapter,)
    assert twlog.CustomAdapter.__doc__ == "Custom logging adapter to capture extra field"
    adapter = twlog.get_logger("tidewell.tests.shape")
    assert type(adapter) is twlog.CustomAdapter
    assert adapter.extra == {"extra": None}
    assert adapter.logger is logging.getLogger("tidewell.tests.shape")
    assert twlog.get_logger("tidewell.tests.shape") is not adapter
    with pytest.raises(TypeError, match=r"Argument 'logger_name' has incorrect type \(expected str, got NoneType\)"):
        twlog.get_logger(None)
