"""How a run's rounds become a figure and a verdict.

A round measures every system of a case once, back to back, so the noise of
a shared machine in that moment falls on all of them. A ratio of two systems
is therefore taken round by round and its median given, with the lowest and
highest round beside it; a system's own figure against the committed run
allows for the spread both runs' rounds show."""
import statistics

# The least slack a comparison with the committed run allows, for runs of
# one round (no spread to read) or rounds closer than the machine's drift.
MIN_SLACK = 0.03


class Rounds:
    """Per-round values of one figure: its median and its band."""

    def __init__(self, values):
        self.values = list(values)

    def median(self):
        return statistics.median(self.values)

    def band(self):
        return min(self.values), max(self.values)

    def spread(self):
        """The band's width over the median: 0.1 when the rounds lie within
        10% of it in all."""
        lo, hi = self.band()
        return (hi - lo) / self.median()


def paired_ratios(a_walls, b_walls):
    """a's speed over b's in each round: b's time over a's, the same payload
    sent to both. Rounds that only one of them has are left out."""
    n = min(len(a_walls), len(b_walls))
    if n == 0:
        return None
    return Rounds(b / a for a, b in zip(a_walls[:n], b_walls[:n]))


def not_worse(run, committed):
    """(met, least speed allowed) for a speed measured per round (higher is
    better) against the committed run's rounds of the same figure: met while
    this run's median is at most the larger of the two runs' spreads (at
    least MIN_SLACK) below the committed median. The medians keep one stray
    round from moving the verdict; the spreads keep a noisy run from being
    read as a slower build."""
    slack = max(run.spread(), committed.spread(), MIN_SLACK)
    least = committed.median() / (1 + slack)
    return run.median() >= least, least
