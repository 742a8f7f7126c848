"""Property and fuzz tests (hypothesis): random shapes, values and scales
against plain references and numpy/scipy oracles, over the core and the
package alike."""
import os

# Property tests run a few dozen examples by default so the suite stays
# quick; HYPOTHESIS_PROFILE=thorough runs 2,000 per test, and
# HYPOTHESIS_PROFILE=long 5,000 (the long differential run under the
# sanitizers, scripts/sanitize.sh).
try:
    from hypothesis import HealthCheck, settings
except ImportError:
    pass
else:
    _unhurried = dict(deadline=None, suppress_health_check=[HealthCheck.too_slow])
    settings.register_profile("quick", max_examples=40, **_unhurried)
    settings.register_profile("thorough", max_examples=2000, **_unhurried)
    settings.register_profile("long", max_examples=5000, **_unhurried)
    settings.load_profile(os.environ.get("HYPOTHESIS_PROFILE", "quick"))
