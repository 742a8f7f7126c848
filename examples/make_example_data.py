"""Writes the example dataset shipped with norv (python/norv/data/example_lines.csv).

    python examples/make_example_data.py

A simulated study: 12 teams of 4 students solve design problems in 6
sessions; 6 teams work as usual ("control"), 6 with a coach who prompts
them to back claims with evidence and to check their plans against
constraints ("coached"). Every session of a team is one conversation of
about 40 coded lines. Each line is spoken by one student and carries some
of 8 codes (1 = coded on the line).

How the lines are drawn: every code has a base rate; on top of that a line
picks, with probability 0.35, one "move" from its group's list of code
pairs and codes both codes of the pair on this line or on this and the next
line. Both groups share the pairs Data & Claim and Question & Plan; the
coached teams increasingly (from session 1 to 6) use Evidence & Claim,
Constraint & Plan and Reflection & Evidence instead of Data & Claim and
Tool & Plan. So the groups' networks differ, and the coached group moves
away from the control group over the sessions. The seed is fixed, so the
file is the same on every run.
"""
import csv
from pathlib import Path

import numpy as np

CODES = ["Data", "Claim", "Evidence", "Question", "Plan", "Tool", "Constraint", "Reflection"]
TEAMS, STUDENTS, SESSIONS, LINES = 12, 4, 6, 40
OUT = Path(__file__).resolve().parents[1] / "python" / "norv" / "data" / "example_lines.csv"

BASE_RATE = np.array([0.12, 0.12, 0.06, 0.10, 0.08, 0.08, 0.05, 0.04])
SHARED = [("Data", "Claim"), ("Question", "Plan"), ("Tool", "Plan"), ("Question", "Data")]
COACHED = [("Evidence", "Claim"), ("Constraint", "Plan"), ("Reflection", "Evidence"),
           ("Question", "Constraint")]


def moves(condition: str, session: int) -> tuple[list[tuple[str, str]], np.ndarray]:
    """The code pairs a line may pick, with their probabilities."""
    if condition == "control":
        return SHARED, np.array([0.35, 0.25, 0.25, 0.15])
    share = 0.05 + 0.35 * (session - 1) / (SESSIONS - 1)   # the coaching takes hold over time
    weights = np.concatenate([(1 - share) * np.array([0.35, 0.25, 0.25, 0.15]),
                              share * np.array([0.35, 0.3, 0.2, 0.15])])
    return SHARED + COACHED, weights


def main() -> None:
    rng = np.random.default_rng(20260)
    rows = []
    for team in range(1, TEAMS + 1):
        condition = "control" if team % 2 else "coached"
        students = [f"T{team:02d}S{s}" for s in range(1, STUDENTS + 1)]
        for session in range(1, SESSIONS + 1):
            pairs, weights = moves(condition, session)
            n_lines = LINES + int(rng.integers(-6, 7))
            coded = (rng.random((n_lines, len(CODES))) < BASE_RATE).astype(int)
            for line in range(n_lines):
                if rng.random() < 0.35:
                    a, b = pairs[rng.choice(len(pairs), p=weights)]
                    coded[line, CODES.index(a)] = 1
                    later = line + 1 if line + 1 < n_lines and rng.random() < 0.4 else line
                    coded[later, CODES.index(b)] = 1
            speakers = rng.choice(students, size=n_lines)
            for line in range(n_lines):
                rows.append([team, condition, session, line + 1, speakers[line],
                             *coded[line].tolist()])
    OUT.parent.mkdir(parents=True, exist_ok=True)
    with OUT.open("w", newline="") as f:
        writer = csv.writer(f)
        writer.writerow(["team", "condition", "session", "line", "student", *CODES])
        writer.writerows(rows)
    print(f"wrote {len(rows)} lines to {OUT}")


if __name__ == "__main__":
    main()
