#!/usr/bin/env python3
"""Stand-in for the local accelerator service (RUVO), the content network and
the peer window, for tests, benchmarks and the demo of the download component.

This file is the command line and the importable name; the code is in the
package `standin` beside it (one module per service). See README.md.

Standard library only, and deliberately independent of the component's code:
it has its own percent-decoding, its own TEA and its own key check, so that it
checks the component rather than repeating it.
"""

import os
import sys

_HERE = os.path.dirname(os.path.abspath(__file__))
if _HERE not in sys.path:
    sys.path.insert(0, _HERE)

from standin import *  # noqa: E402,F401,F403
from standin import main  # noqa: E402

if __name__ == "__main__":
    sys.exit(main())
