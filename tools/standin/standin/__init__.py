"""Stand-in for the local accelerator service (RUVO), the content network
and the peer window, for tests, benchmarks and the demo of the download
component. See README.md beside this package.

Modules: text (percent coding), keys (the access key), titles (the titles
directory), faults, record (the request record), httpio (HTTP plumbing and
the answer writer), tls (test certificates), cdn (the content network),
accelerator, peer (the peer window), control (the control service), server
(the StandIn that holds them together) and cli (the command line)."""

from .accelerator import *  # noqa: F401,F403
from .cdn import *  # noqa: F401,F403
from .cli import main, tie_to_parent, write_ports_file  # noqa: F401
from .control import *  # noqa: F401,F403
from .faults import *  # noqa: F401,F403
from .httpio import *  # noqa: F401,F403
from .keys import *  # noqa: F401,F403
from .peer import *  # noqa: F401,F403
from .record import *  # noqa: F401,F403
from .server import *  # noqa: F401,F403
from .text import *  # noqa: F401,F403
from .titles import *  # noqa: F401,F403
from .tls import CertificateDir, full_signature  # noqa: F401
