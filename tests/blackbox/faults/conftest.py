import os
import sys

sys.path.insert(0, os.path.join(os.path.dirname(__file__), "..", "lib"))

from mero_fixtures import home  # noqa: E402,F401  (fixtures for this folder's tests)
