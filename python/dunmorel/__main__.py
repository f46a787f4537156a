"""`python3 -m dunmorel` is the batch renderer: see dunmorel.batch."""
import sys

from .batch import main

sys.exit(main())
