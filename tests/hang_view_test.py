"""The picture of a hang the demo prints: the verdict and the merged stacks, from what the
reference server recorded (tests/data/hang_record.jsonl, in the server's record format)."""
import json
import sys
import unittest
from pathlib import Path

HERE = Path(__file__).resolve().parent
sys.path.insert(0, str(HERE.parent / "scripts"))
import hang_view  # noqa: E402


def report(rank, thread, seq, call, frames, **args):
    rec = {"id": f"{rank}.{thread}.{seq}", "call": call, "rank": str(rank), "thread": str(900 + rank),
           "waited": "10.2"}
    rec.update({k: str(v) for k, v in args.items()})
    rec.update({f"frame{i}": f for i, f in enumerate(frames)})
    return rec


def deadlock_line(*recs):
    return {"destination": "deadlock", "channel": "web", "payload": json.dumps(list(recs))}


class HangRendering(unittest.TestCase):
    def test_recorded_job(self):
        records = [json.loads(line) for line in (HERE / "data" / "hang_record.jsonl").read_text().splitlines()]
        self.assertEqual(hang_view.render_hang(records), "\n".join([
            "verdict (reference server, across nodes): cycle, ranks 0-3",
            "    cycle: 0 -[MPI_Recv tag 42]-> 1 -[MPI_Recv tag 42]-> 0",
            "    mismatch: world: 0,1 in MPI_Recv; 2,3 in MPI_Allreduce",
            "    ranks 0,1 wait for each other in a cycle: none of these calls can complete",
            "verdict (local master): the same",
            "",
            "blocked calls, merged by stack (outermost frame first), 5 threads:",
            "[0-3] main (solver.c:88)",
            "      solve (solver.c:61)",
            "├─[0-1] exchange_halo (solver.c:30)",
            "│       MPI_Recv tag 42 comm world · peer 0→1, 1→0",
            "└─[2-3] reduce_norm (solver.c:44)",
            "        MPI_Allreduce comm world",
            "[3] start_thread+0x94",
            "    libworker.so+0x1a2b",
            "    poll_requests (worker.c:17)",
            "    MPI_Recv from any source any tag comm world",
        ]))

    def test_branches_threads_and_withdrawal(self):
        # Ranks 0-2 share main and loop; 0 and 1 part at step, 2 has two threads in the same place.
        # The frames arrive encoded; rank 1's call returned after all, so it is no longer shown.
        frames = ["step%3A%3Aa (/x/a.cc%3A5)", "loop (/x/a.cc%3A9)", "main (/x/a.cc%3A20)"]
        other = ["step%3A%3Ab (/x/a.cc%3A6)", "loop (/x/a.cc%3A9)", "main (/x/a.cc%3A20)"]
        records = [
            deadlock_line(report(1, 0, 1, "MPI_Send", other, peer=2, tag=1), report(0, 0, 3, "MPI_Ssend", frames, peer=1, tag=1)),
            deadlock_line({"resolved": "1", "id": "1.0.1", "rank": "1", "thread": "901", "call": "MPI_Send"}),
            deadlock_line(report(2, 0, 2, "MPI_Barrier", other, comm="world.0"),
                          report(2, 1, 2, "MPI_Barrier", other, comm="world.0")),
            {"destination": "verdict", "channel": "server",
             "payload": json.dumps({"verdict": "unknown", "ranks": "0,1,2", "resolved": "1", "detail": "the hang has ended"})},
        ]
        self.assertEqual(hang_view.render_hang(records), "\n".join([
            "verdict (reference server, across nodes): withdrawn, unknown of ranks 0-2: the hang has ended",
            "",
            "blocked calls, merged by stack (outermost frame first), 3 threads:",
            "[0,2 (3 threads)] main (a.cc:20)",
            "                  loop (a.cc:9)",
            "├─[0] step::a (a.cc:5)",
            "│     MPI_Ssend peer 1 tag 1",
            "└─[2 (2 threads)] step::b (a.cc:6)",
            "                  MPI_Barrier comm world.0",
        ]))

    def test_nothing_blocked(self):
        self.assertEqual(hang_view.render_hang([]), "verdict: none (no hang was diagnosed)\n\nno call is blocked any more")

    def test_rank_lists_in_range_notation(self):
        for ranks, text in [([], ""), ([4], "4"), ([2, 3], "2-3"), ([3, 0, 1, 2, 7], "0-3,7"),
                            ([0, 2, 4], "0,2,4"), ([0, 1, 2, 3, 8, 10, 11, 12], "0-3,8,10-12")]:
            self.assertEqual(hang_view.format_ranks(ranks), text)
            self.assertEqual(sorted(hang_view.parse_ranks(text)), sorted(set(ranks)))
        self.assertEqual(hang_view.parse_ranks("4,0,2"), [4, 0, 2])
        for bad in ["3-1", "-1", "1,,2", "a", "1-", "\u0663"]:
            self.assertIsNone(hang_view.parse_ranks(bad), bad)

    def test_decode_is_the_codec_inverse(self):
        for encoded, text in [("a%3Bb%25c", "a;b%c"), ("run_%64eadlock", "run_deadlock"), ("100%", "100%"),
                              ("%4", "%4"), ("%zz%41", "%zzA"), ("%C3%A9", "é")]:
            self.assertEqual(hang_view.decode(encoded), text)
        self.assertEqual(hang_view.printable("a\x1b[2Jb"), "a\\x1b[2Jb")


if __name__ == "__main__":
    unittest.main()
