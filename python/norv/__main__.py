"""``python -m norv``: the command line (see ``python -m norv --help``)."""
import sys

from norv._cli import main

sys.exit(main())
