"""pytest fixtures shared by the black-box tests: an agent home of temporary folders and a
mero-console on a free loopback port. A test folder's conftest.py imports them."""
import json
import os

import pytest

from mero_blackbox import AgentHome, Console, require_netns


@pytest.fixture
def home():
    require_netns()
    h = AgentHome()
    yield h
    h.cleanup()


@pytest.fixture
def console(home):
    c = Console(os.path.join(home.root, "out"))
    yield c
    c.close()


def ordered_pairs(line):
    """A JSON object as its list of (key, value) pairs, in wire order."""
    return json.loads(line, object_pairs_hook=lambda pairs: pairs)
