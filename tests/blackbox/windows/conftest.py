import os
import sys

sys.path.insert(0, os.path.join(os.path.dirname(__file__), "..", "lib"))

from mero_fixtures import console, home  # noqa: E402,F401  (fixtures for this folder's tests)
from wine_session import wine  # noqa: E402,F401
