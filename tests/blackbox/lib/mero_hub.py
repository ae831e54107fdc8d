"""mero-hub, the stand-in shop hub of the Linux build, for the black-box tests."""
import os

from mero_blackbox import PumpedProcess


class Hub(PumpedProcess):
    """mero-hub on 127.0.0.1:8790; stdout lines are the agent's text messages, stderr lines the
    hub's events."""

    def __init__(self, out_dir):
        self.out_dir = out_dir
        super().__init__([os.environ["MERO_HUB"], "--port", "8790", "--out", out_dir],
                         "mero-hub listening on 127.0.0.1:8790", "hub")
